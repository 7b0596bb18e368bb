#pragma once
// The activity listing: the newest events of every port's journal (agents' writes with the
// policy's and the person's decisions, and the ports' other events), newest first, within a
// size budget. Reads the journals on disk, so ports no longer configured are listed too.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/edit/host.h"
#include "proto/reply.h"
#include "proto/setup.h"
#include "store/event.h"

namespace zarv_daemon::setup {

inline constexpr uint32_t RECENT_MAX = 1000;
inline constexpr size_t RECENT_EVENTS_PER_PORT = 10000;
inline constexpr size_t RECENT_BUDGET = 524288;

// One journal event of a port as a listing entry; a "txn" event's JSON detail fills the
// write's fields.
zarv_proto::setup::JournalEntry journal_entry(std::string port, const zarv_store::Event& event);

// Keeps the first entry and then as many as fit in `budget` bytes of their JSON form (each
// counted with 2 bytes more).
void keep_within(std::vector<zarv_proto::setup::JournalEntry>& entries, size_t budget = RECENT_BUDGET);

// The listing over the port directories under `ports_dir`. Never fails: what cannot be read
// is skipped. Blocking (plain file reads).
zarv_proto::Reply::Recent recent_in(const std::filesystem::path& ports_dir, uint32_t limit, bool agents_only);

// The `recent` reply over the daemon's ports directory.
zarv_proto::Reply recent(const Host& host, uint32_t limit, bool agents_only);

}  // namespace zarv_daemon::setup
