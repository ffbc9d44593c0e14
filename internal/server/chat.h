// The producer of each workspace and the chat routes: POST /api/chat starts
// one turn in the background (202), GET /api/chat/state reports the
// producer, POST /api/chords/apply writes a staged chord option as the
// user. What a turn says and does reaches the browser on the hub.
//
// Threads: a turn runs on a thread of its own, at most one per workspace
// (the busy mark under the state's lock). The thread holds the producer,
// its engine and the hub, so closing the workspace mid-turn frees nothing
// the turn still uses.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "internal/llm/llm.h"
#include "internal/llm/meter.h"
#include "internal/orchestrator/orchestrator.h"
#include "internal/tools/tools.h"

namespace marbulon::server {

struct workspace;

// What start-up hands the server when a producer is configured.
struct chatSetup {
  std::shared_ptr<llm::Provider> Provider;
  std::shared_ptr<llm::Meter> Meter;
  orchestrator::Config Cfg;
  std::function<int64_t()> Seed;
  // Each producer's own mix estimate; none: the note estimate.
  std::function<std::shared_ptr<const analysis::MixEstimator>()> NewMix;
};

struct chatState {
  std::mutex mu;
  bool busy = false;
  std::shared_ptr<tools::Env> env;
  std::shared_ptr<orchestrator::Orchestrator> producer;
  std::shared_ptr<llm::Meter> meter;
};

// The producer of a workspace that has a command engine; its hooks speak
// on the workspace's hub.
std::shared_ptr<chatState> newChat(const chatSetup& setup, workspace& ws);

// A fresh non-negative 63-bit number from the system's random source.
int64_t seed();

}  // namespace marbulon::server
