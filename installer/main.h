// The installer's main function: from the command line to the exit status.
#pragma once

#include <span>
#include <string>

#include "installer/product.h"

namespace vx::installer {

// Runs the product's installer for the command line (program path first)
// and returns the process exit status: 0 success, 1 failure of the run or
// its start, 2 a command-line error; after a re-run as root, that run's
// status (255 when it ended by a signal). Failures are printed to standard
// error as one "Ошибка: ..." line.
int main(const Product& product, std::span<const std::string> commandLine);

}  // namespace vx::installer
