// Where the default General MIDI SoundFont is looked for, in order; the
// offline renderer and the instrument library both take the first that
// exists.
#pragma once

#include <string>
#include <vector>

namespace marbulon::render {

// MARBULON_SOUNDFONT when set, assets/instruments/MuseScore_General.sf3
// under the working folder, then under the executable's folder, its parent
// and the parent's Resources folder.
std::vector<std::string> SoundFontCandidates();

// The same list for a given environment value and executable path (empty:
// unknown), for tests.
std::vector<std::string> SoundFontCandidates(const std::string& env, const std::string& exe);

}  // namespace marbulon::render
