// The instrument routes: the library's list, one preset's zones, sample
// bytes (sent from the file, never held whole), uploads, links by path
// (desktop) and sampler instruments built from WAV files or an audio clip.
// Every change to the library is announced to every open workspace with
// the hub message {"type":"instruments"}.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/render/wav.h"
#include "internal/server/server.h"
#include "internal/sfont/library.h"

namespace marbulon::server {

// The most bytes of a SoundFont upload, a linked file or one sampler file.
inline constexpr uint64_t kFontLimit = 512 * kMiB;
// A sampler form is held in memory whole: its files and some room for the
// form's own lines.
inline constexpr uint64_t kSamplerFormLimit = kFontLimit + kMiB;

// lib may be null (no library); desktop: links by path are allowed.
void instrumentRoutes(Router& r, Server& s, std::shared_ptr<sfont::Library> lib, bool desktop);

// The MIDI key a sample file's name gives ("Piano_C4.wav" 60, "69.wav"
// 69), or −1.
int64_t rootFromName(std::string_view fileName);
// A sampler sample from a file's audio: mono, its root from the name or
// else from the pitch heard.
sfont::SampleIn sampleFrom(std::string_view fileName, const render::PCM& pcm);

}  // namespace marbulon::server
