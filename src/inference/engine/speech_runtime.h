// SpeechRuntime: the layout of the managed speech runtime, the private Python
// environment whose entry points the speech operations run. The engine keeps
// the one last found ready (`SpeechRuntimeSlot`); `speech::speech_runtime_new`
// makes one from its root, and `speech::ensure_speech_runtime` installs it.
// A plain record: making or copying one touches no file.
#pragma once

#include <filesystem>

namespace kel::inference {

// The runtime's paths, joined from its root without touching the file system.
struct SpeechRuntime {
  std::filesystem::path root;
  std::filesystem::path python;      // root/bin/python
  std::filesystem::path stt_script;  // root/bin/mlx_audio.stt.generate
  std::filesystem::path tts_script;  // root/bin/mlx_audio.tts.generate
};

}  // namespace kel::inference
