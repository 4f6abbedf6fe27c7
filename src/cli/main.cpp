// nalfor-transcribe: transcribes WAV files offline with the tray program's
// engine, models and models folder.
#include <iostream>

#include "platform/console.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  using namespace nalfor;
  const platform::Utf8Console console;
  const std::vector<std::string> args = platform::utf8_arguments(argc, argv);
  cli::Environment env{std::cout, std::cerr, platform::stderr_is_terminal()};
  try {
    return cli::run(args, env);
  } catch (const std::exception& e) {
    std::cerr << "nalfor-transcribe: " << e.what() << '\n';
    return cli::EXIT_FAILED;
  }
}
