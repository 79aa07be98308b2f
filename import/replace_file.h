#pragma once
// Replacing a file whole: the new content goes into a temporary beside it, renamed over it.

#include <filesystem>
#include <functional>
#include <string_view>

#include "support/status.h"

namespace surfgen::import {

// Hands the content to the file, in as many pieces as needed.
using Sink = std::function<bool(std::string_view)>;

// Creates a fresh temporary in the directory of target (never an existing name), lets fill
// write the content through the sink, and renames it over target, which keeps its mode when
// it exists. Fails with exit status 2 and a report naming target when anything fails; the
// temporary is gone then and target is as it was. fill returns a failed Status to give up.
Status replace_file(const std::filesystem::path& target,
                    const std::function<Status(const Sink&)>& fill);

}  // namespace surfgen::import
