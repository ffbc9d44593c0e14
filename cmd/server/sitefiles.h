// The website's files a build packs into marbulon-server (configured with
// MARBULON_SITE_DIR; cmake/site.cmake): slash-separated relative paths to
// their bytes, which live for the whole process. The program links exactly
// one such library; a test program links a fixture tree instead.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace marbulon::sitefiles {

// Null when this build carries no website.
const std::map<std::string, std::string_view>* Files();

}  // namespace marbulon::sitefiles
