// Speech synthesis through the Piper engine beside the executable: the text goes to Piper's
// standard input and Piper writes "output.wav" in the application's local data folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "capabilities/coach.hpp"
#include "result.hpp"

namespace tarnwell_lib::script::tts {

// Runs <exe_dir>/binaries/piper/piper.exe with the voice files beside it and answers the output
// path (<local_data_dir>/output.wav). Piper is always reaped; a Piper that stops reading before
// the text is written gives "stdin error: ..." rather than ending the application.
Result<std::string> run_piper_to_file(const std::filesystem::path& exe_dir, const std::filesystem::path& local_data_dir,
                                      const std::string& text);

// "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)" for a waitpid status.
std::string exit_status_text(int wait_status);

std::shared_ptr<Speech> make_speech();

}  // namespace tarnwell_lib::script::tts
