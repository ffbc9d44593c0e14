// The browser client's file tree as carried inside marbulon-server:
// slash-separated relative paths ("index.html", "audio/dsp.wasm") to their
// bytes, which live for the whole process.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace marbulon::webfiles {

const std::map<std::string, std::string_view>& Files();

}  // namespace marbulon::webfiles
