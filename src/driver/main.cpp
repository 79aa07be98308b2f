// surfgen: builds the terrain-following surface of a case directory. Takes no arguments.
#include <iostream>

#include "driver/run_driver.h"

int main() { return surfgen::run_main(std::cout, std::cerr, "."); }
