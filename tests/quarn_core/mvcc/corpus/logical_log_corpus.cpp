// Writes logical-log files with the framing code, and a manifest of what
// each holds, for the independent reader in logical_log_reader.py.
//   logical_log_corpus <dir>
// Files: a plaintext version-2 log, a version-3 log mixing "MVTX" and
// "MVEX" frames, logs sealed with AES-256-GCM and AEGIS-256 (one frame
// crossing chunk boundaries), and a log holding its header alone, all
// framed in memory; then logs written through the durable storage onto the
// disk: plaintext (emptied by a checkpoint once, then upgraded to version 3
// on its first portable commit) and sealed.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quarn_core/immutable_record.h"
#include "quarn_core/io/unix_io.h"
#include "quarn_core/mvcc/persistent_storage/log_header.h"
#include "quarn_core/mvcc/persistent_storage/storage.h"
#include "tests/quarn_core/mvcc/logical_log_test_util.h"

using namespace logical_log_test;

namespace {

// Two lowercase digits a byte, high half first: 0x2f becomes "2f". Empty input gives an empty
// string.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  static const char* d = "0123456789abcdef";
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// The record's values, for the reader's record decoder to match.
std::string values_json(std::span<const uint8_t> record) {
  auto values = record::values_owned(record);
  // A record that cannot be decoded becomes a JSON null, so the manifest still parses and the
  // mismatch shows up in the reader.
  if (!values) return "null";
  std::string s = "[";
  for (size_t i = 0; i < values->size(); ++i) {
    const Value& v = (*values)[i];
    if (i) s += ", ";
    switch (v.kind()) {
      case Value::Kind::Null: s += "null"; break;
      case Value::Kind::Numeric:
        if (v.as_numeric().is_integer()) {
          // Each value other than NULL is wrapped in an object naming its kind, so the integer 7
          // and the text "7" stay distinct.
          s += "{\"int\": " + std::to_string(v.as_numeric().as_integer()) + "}";
        } else {
          char buf[40];
          // Seventeen significant digits are enough to get the same double back. The number is
          // written as a string, since JSON has no literal for infinity.
          std::snprintf(buf, sizeof buf, "%.17g", v.as_numeric().as_float().get());
          s += std::string("{\"real\": \"") + buf + "\"}";
        }
        break;
      case Value::Kind::Text: s += "{\"text\": \"" + v.as_text().to_string() + "\"}"; break;
      case Value::Kind::Blob: s += "{\"blob\": \"" + hex(v.as_blob()) + "\"}"; break;
    }
  }
  return s + "]";
}

std::string op_json(const ParsedOp& p) {
  std::string s = "{\"tag\": " + std::to_string(static_cast<int>(p.tag()));
  // The header update is handled by type. For the other operations each `requires` asks at compile
  // time whether the alternative has that field, so one body serves all of them. A new alternative
  // must at least have `table_id` and `btree_resident` to compile here.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ParsedOp::UpdateHeader>) {
          s += ", \"header\": \"" + hex(o.header) + "\"";
        } else {
          s += ", \"table_id\": " + std::to_string(o.table_id);
          s += std::string(", \"btree_resident\": ") + (o.btree_resident ? "true" : "false");
          if constexpr (requires { o.rowid; }) s += ", \"rowid\": " + std::to_string(o.rowid);
          if constexpr (requires { o.record; }) {
            s += ", \"record\": \"" + hex(o.record) + "\"";
            // An empty table record gets no "values" entry at all, while a key record below always
            // has one.
            if (!o.record.empty()) s += ", \"values\": " + values_json(o.record);
          }
          if constexpr (requires { o.pk_record; }) s += ", \"pk_record\": \"" + hex(o.pk_record) + "\"";
          if constexpr (requires { o.key_record; }) {
            s += ", \"key_record\": \"" + hex(o.key_record) + "\"";
            s += ", \"values\": " + values_json(o.key_record);
          }
        }
      },
      p.op);
  return s + "}";
}

struct CorpusFile {
  std::string name;
  const char* cipher = nullptr;  // the cipher's name, or none
  std::optional<storage::EncryptionContext> ctx;
  std::vector<std::string> frames_json;
};

// Replaces a file of the same name. The directory must already exist, as an ofstream does not
// create it.
void write_file(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// Exits with 2 on wrong usage and 1 when framing or storage fails. The manifest is written last,
// so a run that fails part way does not write one.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: logical_log_corpus <dir>\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The fixed seed makes the generated transactions repeat from run to run. Both loops draw from
  // this one generator, so adding a plan, a frame or a draw changes what every later file holds.
  std::mt19937_64 rng(20261217);
  std::string manifest = "[\n";
  struct Plan {
    const char* name;
    storage::CipherMode mode;
    uint8_t version;
    int frames;
  } plans[] = {
      {"plain-v2.db-log", storage::CipherMode::None, kLogVersion, 6},
      {"portable-v3.db-log", storage::CipherMode::None, kLogVersionExtensions, 7},
      {"sealed-aes256gcm.db-log", storage::CipherMode::Aes256Gcm, kLogVersionExtensions, 5},
      {"sealed-aegis256.db-log", storage::CipherMode::Aegis256, kLogVersionExtensions, 5},
      {"header-only.db-log", storage::CipherMode::None, kLogVersion, 0},
  };
  bool first_file = true;
  for (const auto& plan : plans) {
    // Declared before the log, which is given a pointer to it, so that it is destroyed after the
    // log.
    std::optional<storage::EncryptionContext> ctx;
    if (plan.mode != storage::CipherMode::None) ctx = context_for(plan.mode);
    MemoryLog log(rng(), plan.version, ctx ? &*ctx : nullptr);
    std::string frames;
    for (int f = 0; f < plan.frames; ++f) {
      // Timestamps rise with gaps: 100, 103, 106 and so on.
      const uint64_t ts = 100 + static_cast<uint64_t>(f) * 3;
      // Frame 3 is large enough to cross chunk boundaries when sealed.
      const auto tx = generated_tx(rng, ts, f == 3 ? 900 : 1 + rng() % 6, f == 1);
      // In a version-3 plan the even frames carry portable changes. Seven frames give MVEX at 0,
      // 2, 4 and 6 and MVTX at 1, 3 and 5; a version-2 plan has MVTX frames only.
      const bool extended = plan.version == kLogVersionExtensions && f % 2 == 0;
      std::vector<uint8_t> changes;
      if (extended) changes = generated_portable_changes(tx);
      // An ordinary frame passes nullopt, not an empty list, so that "no changes attached" is told
      // apart from "an empty set of changes".
      auto framed = log.append(tx.ops, tx.op_count, ts, extended ? std::optional(changes) : std::nullopt);
      if (!framed) {
        std::fprintf(stderr, "%s\n", framed.error().to_string().c_str());
        return 1;
      }
      std::string ops;
      for (size_t i = 0; i < tx.expected.size(); ++i) ops += (i ? ", " : "") + op_json(tx.expected[i]);
      // The file size is read after the append, so end_offset is the position just behind this
      // frame.
      frames += std::string(f ? ",\n" : "") + "    {\"commit_ts\": " + std::to_string(ts) + ", \"marker\": \"" +
                (extended ? "MVEX" : "MVTX") + "\", \"op_count\": " + std::to_string(tx.op_count) +
                ", \"payload_size\": " + std::to_string(tx.ops.size()) + ", \"end_offset\": " +
                std::to_string(log.file.size()) + ", \"portable_changes\": \"" + hex(changes) + "\", \"ops\": [" +
                ops + "]}";
    }
    std::vector<uint8_t> bytes = log.file;
    // No append has run for this plan, so the bytes come straight from the header's image.
    if (plan.frames == 0) {
      const auto image = log.header.image();
      bytes.assign(image.begin(), image.end());
    }
    write_file(dir, plan.name, bytes);
    std::string key;
    // The independent reader needs the test key to open sealed frames. Plaintext logs get an empty
    // key beside a null cipher.
    if (ctx) key = hex(key_for(plan.mode).bytes());
    char salt[24];
    std::snprintf(salt, sizeof salt, "%" PRIu64, log.header.salt);
    manifest += std::string(first_file ? "" : ",\n") + "  {\"name\": \"" + plan.name + "\", \"version\": " +
                std::to_string(plan.version) + ", \"salt\": " + salt + ", \"cipher\": " +
                (ctx ? "\"" + std::string(storage::cipher_mode_name(plan.mode)) + "\"" : std::string("null")) +
                ", \"key\": \"" + key + "\", \"running_crc\": " + std::to_string(log.running_crc) +
                ", \"size\": " + std::to_string(bytes.size()) + ", \"frames\": [\n" + frames + "]}";
    first_file = false;
  }
  // Through the durable storage onto the disk.
  struct StoragePlan {
    const char* name;
    storage::CipherMode mode;
  } storage_plans[] = {
      {"storage-plain.db-log", storage::CipherMode::None},
      {"storage-sealed-aes256gcm.db-log", storage::CipherMode::Aes256Gcm},
      {"storage-sealed-aegis256x2.db-log", storage::CipherMode::Aegis256X2},
  };
  auto io = io::UnixIO::new_();
  for (const auto& plan : storage_plans) {
    const std::string path = dir + "/" + plan.name;
    auto file = io->open_file(path, io::OpenFlags::Create(), false);
    if (!file) return 1;
    std::shared_ptr<const storage::EncryptionContext> enc;
    if (plan.mode != storage::CipherMode::None)
      enc = std::make_shared<const storage::EncryptionContext>(context_for(plan.mode));
    persistent_storage::Storage st(*file, io, enc);
    // Folds two failures into one false: the operation could not be started, or it was started and
    // its completion failed.
    auto wait = [&](Result<io::Completion> c) {
      return c && io->wait_for_completion(*c).has_value();
    };
    std::string frames;
    int written = 0;
    for (int f = 0; f < 7; ++f) {
      const uint64_t ts = 200 + static_cast<uint64_t>(f);
      // Only the plaintext log is emptied, and the manifest's record of frames 0 and 1 goes with
      // it. It ends up listing five frames, with timestamps 202 to 206, while the sealed logs list
      // all seven.
      if (f == 2 && plan.mode == storage::CipherMode::None) {
        // A checkpoint empties the log; what follows starts a new one.
        if (!wait(st.truncate(ts))) return 1;
        frames.clear();
        written = 0;
      }
      const auto tx = generated_tx(rng, ts, f == 3 ? 900 : 1 + rng() % 6, f == 1);
      LogRecord r;
      // Sized once and copied into: GCC 12 at -O2 takes the growing insert's
      // move of the prefix for an out-of-bounds copy (-Warray-bounds).
      const size_t prefix = r.buf.size();
      // Whatever a new LogRecord's buffer already holds stays in front, and the operations are
      // placed behind it.
      r.buf.resize(prefix + tx.ops.size());
      std::ranges::copy(tx.ops, r.buf.begin() + static_cast<ptrdiff_t>(prefix));
      r.op_count = tx.op_count;
      r.tx_timestamp = ts;
      // Only frames 4 and 6 are extended, so the plaintext log takes ordinary frames 2 and 3 first
      // and meets its first portable commit at 4.
      const bool extended = f >= 4 && f % 2 == 0;
      std::vector<uint8_t> changes;
      if (extended) {
        changes = generated_portable_changes(tx);
        r.portable_changes = changes;
        r.portable_changes_enabled = true;
      }
      // Must come before log_tx, which takes the record away by move. The call may succeed with no
      // completion, and then there is nothing to wait for.
      auto up = st.upgrade_header_for_log_tx(r);
      if (!up || (*up && !wait(**up))) return 1;
      auto w = st.log_tx(std::move(r));
      // The chain stops at the first failure, which fixes the order: the write completes, the file
      // is synced, and only then does the offset move by the amount log_tx returned. The
      // end_offset below depends on that last step.
      if (!w || !io->wait_for_completion(w->first) || !wait(st.sync(io::FileSyncType::Fsync)) ||
          !st.advance_logical_log_offset_after_success(w->second))
        return 1;
      std::string ops;
      for (size_t i = 0; i < tx.expected.size(); ++i) ops += (i ? ", " : "") + op_json(tx.expected[i]);
      // Counts on `written` rather than `f` for the separator, because after the truncation the
      // first frame listed is number 2.
      frames += std::string(written++ ? ",\n" : "") + "    {\"commit_ts\": " + std::to_string(ts) +
                ", \"marker\": \"" + (extended ? "MVEX" : "MVTX") + "\", \"op_count\": " +
                std::to_string(tx.op_count) + ", \"payload_size\": " + std::to_string(tx.ops.size()) +
                ", \"end_offset\": " + std::to_string(st.logical_log_offset()) + ", \"portable_changes\": \"" +
                hex(changes) + "\", \"ops\": [" + ops + "]}";
    }
    // Read after the last frame, since the upgrade can change the version on the way; the manifest
    // has to match the header as it finally stands.
    const auto header = *st.log_for_tests().header();
    char salt[24];
    std::snprintf(salt, sizeof salt, "%" PRIu64, header.salt);
    // The comma is unconditional because the in-memory plans above have already put entries in the
    // list.
    manifest += std::string(",\n") + "  {\"name\": \"" + plan.name + "\", \"version\": " +
                std::to_string(header.version) + ", \"salt\": " + salt + ", \"cipher\": " +
                (enc ? "\"" + std::string(storage::cipher_mode_name(plan.mode)) + "\"" : std::string("null")) +
                ", \"key\": \"" + (enc ? hex(key_for(plan.mode).bytes()) : std::string()) +
                "\", \"running_crc\": " + std::to_string(st.log_for_tests().running_crc()) + ", \"size\": " +
                std::to_string(st.logical_log_offset()) + ", \"frames\": [\n" + frames + "]}";
  }
  manifest += "\n]\n";
  // The temporary stream closes at the end of this statement, which flushes the manifest before
  // main returns.
  std::ofstream(dir + "/manifest.json") << manifest;
  return 0;
}
