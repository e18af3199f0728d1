// Writes the speech fixture with the Parakeet test networks' word markers ("the patient has" by
// default), as a WAV for the simulated microphone's `mic` verb; the browser tests speak with it.
//   corvale-dictation-wav OUT.wav [CODE ...]
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/dictation_speech.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.wav [CODE ...]\n", argv[0]);
    return 2;
  }
  std::vector<int> words;
  for (int i = 2; i < argc; ++i) words.push_back(std::atoi(argv[i]));
  if (words.empty()) words = corvale::testing::kThePatientHas;
  auto written = corvale::testing::write_dictation_speech(argv[1], words);
  if (!written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
