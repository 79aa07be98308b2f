"""surfgen-view: a picture of the surface a surfgen run wrote."""
