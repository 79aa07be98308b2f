#include "driver/run_driver.h"

namespace surfgen {

Status run_driver(const std::filesystem::path&, Console&) { return Status::ok(); }

int run_main(std::ostream& out, std::ostream& err, const std::filesystem::path& case_dir) {
  Console console(out);
  Status status = run_driver(case_dir, console);
  console.flush();
  if (!status.is_ok() && !status.report().empty()) {
    err << "surfgen: " << status.report() << '\n';
    err.flush();
  }
  return status.exit_status();
}

}  // namespace surfgen
