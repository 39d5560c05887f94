// A presets file of any bytes: the JSON, the captions, and every option
// line judged for files and code (filter chains and key=value lists taken
// apart by hand) may refuse the file, but nothing may crash, hang, leak or
// touch memory it does not own.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "app/logic/Presets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LoadLibrariesOnce();
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParsePresets("presets.json", text, InstalledEncoderExists);
  // The same bytes as the option text of one preset, where the option
  // judgement sees them whatever the JSON around them.
  const nlohmann::json preset = {{"Key", "fuzz"}, {"Caption", "Fuzz (*.mkv)"}, {"Options", text}};
  try {
    ParsePresets("presets.json", nlohmann::json::array({preset}).dump(), InstalledEncoderExists);
  } catch (const nlohmann::json::type_error&) {
    // Bytes that are not UTF-8 cannot be written back as JSON text.
  }
  return 0;
}
