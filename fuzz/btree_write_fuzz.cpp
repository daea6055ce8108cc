// Writes through table and index cursors on small database files. The input
// is a starting file and a list of operations:
//   byte 0: bits 0-1 pick one of three files made by sqlite3 (a table
//           t(a INTEGER, b TEXT) on page 2 with an index on b on page 3:
//           empty; 512-byte pages with overflow chains and free pages;
//           1024-byte pages with 24 reserved bytes); 3 means a damaged copy
//           of file (byte 0 >> 2) % 3, patched by the bytes that follow;
//           bit 4 gives the pager a cache of 12 pages instead of the default.
//   then: operations of an opcode byte and its arguments (inserts,
//         overwrites and deletes of rows and index entries with payloads of
//         up to three pages, scans, seeks, a second cursor scanning while the
//         first writes, commits and rollbacks).
// On a sound file every operation succeeds, and after every commit both
// trees read back equal to a model and the integrity check finds nothing.
// On a damaged file every operation succeeds or returns an error. A crash,
// an overread, a leak or a hang is a fault either way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quarn_core/connection.h"
#include "quarn_core/immutable_record.h"
#include "quarn_core/io/block_on.h"
#include "quarn_core/io/memory_io.h"
#include "quarn_core/key_info.h"
#include "quarn_core/log.h"
#include "quarn_core/storage/btree_cursor.h"
#include "quarn_core/storage/btree_integrity.h"
#include "quarn_core/storage/btree_key.h"
#include "quarn_core/storage/buffer_pool.h"
#include "quarn_core/storage/database_header.h"
#include "quarn_core/storage/database_storage.h"
#include "quarn_core/storage/page_cache.h"
#include "quarn_core/storage/pager.h"
#include "quarn_core/storage/pager_factory.h"
#include "quarn_core/storage/wal.h"
#include "quarn_core/storage/wal_scan.h"
#include "quarn_core/value.h"

using namespace quarn_core;
using namespace quarn_core::storage;

namespace {

// The starting files, packed: a control byte n < 128 is followed by n + 1
// literal bytes, n >= 128 by one byte repeated 257 - n times.
const char* const kFiles[] = {
    "1753514c69746520666f726d61742033000200020200402020fe000002fe000003f6000002fe000004f6000001de000502002e63010dfe00070201a7"
    "0001cf01a781008100ca005926020617110f013b696e6465787469740343524541544520494e444558207469204f4e20742862292f0106170f0f014f"
    "7461626c65747402435245415445205441424c452074286120494e54454745522c20622054455854290dfd0000028100810081008700000afd000002"
    "8100810081008700",
    "1753514c69746520666f726d61742033000200020200402020fe000002fe000031fe000009fe000005fe000002fe000004f6000001de000502002e63"
    "010dfe00070201a70001cf01a781008100ca005f26020617110f013b696e6465787469740343524541544520494e444558207469204f4e2074286229"
    "2f0106170f0f014f7461626c65747402435245415445205441424c452074286120494e54454745522c20622054455854290501ce000b01c4fd00182f"
    "01fb01f601f101ec01e701e201dd01d801d301c901c401c4810081008100de00012c42fe0001273ffe000005fd00012539fe00012236fe00011f30fe"
    "00011427fe00010f1bfe00010d15fe00010b12fe0001080ffe0002070902fe000202019efd00042901cf019e810081008100f0000617811904823501"
    "de71fe000020fe000616836204874701de6afe000010fd00ba630006810081008100c90085640009810081008100fe008165d065000c81008100b700"
    "000dfe00090300ae0001c6015500ae8100e100078124090401824b038164e264066f0604018161029763043803030977cc62000dfe00070101240001"
    "240013f80001011181008100f4000781590c04018335048165ad65fa000004fe000012fe000013fe000026fe00002a810081008100950081678167e6"
    "6700128100a100000dfe00050100ba0000ba8100d10007824312040185090681678167c367fd0081688168b16800158100d600000dfe000501008500"
    "00858600078278150401857307816881688e68fd00816981698169fc6900188b00000dfe00070200220000500022eb000783621b0401874709df6afe"
    "000811832d180401865d08816981698169d969fd00816a816a816ac76a001bbc00816a816a816ac66a81008100810081008100810081008100c0000f"
    "0d01d20003002e00017b00ef002e002ee3000785362704018a6f0d816ecc6efe00081e85012404018a050c816dfe00081b844c210401891b0bb66cfe"
    "000018fe00002ed300816c816c816c866c1c210a01130007008c0001c6019a016d014000e600b9008c008c005f0032e800005aab0005832d04865d01"
    "de69fe00060e827804857301de68fe00060c824304850901de67fe00000afe00002dd80005815904833501de65fe000606812404824b01de64fe0005"
    "056f04816101de63fe00040439037701cc621a030a014c000400c300017d011f00f200c3005e005e0179014c0031ea0003014c002dd80003014c0065"
    "a000032e036101d76f062a8536048a6f01de6efe00061c8501048a0501de6dfe00041901d30031d40005844c04891b01b56cfe000015fe00002dd400"
    "816c816c816c856cfe00001a816d816d816d856dfd00a46d0024810081008100df00816d816d816d856dfe00001d816e816e816e856efd00816eef6e"
    "0027810081009400816e816e816e856e0d0d016a000200ce0001d000ce00ce8100c1000781193004018235108171ed71fe0000669f00052e2a030161"
    "0ed76ffd0090710030810081008100f3008172db72003381008100ac00000dfe000702002900012f0029e4000782033604018409128173837307814e"
    "330401831f118172b872fd008173a673003681008100dd0081748174f174003981009600000dfe00050100c50000c58100c600078238390401847313"
    "81748174ce748100810081008100000dfe000501005b00005bb0000783223f0401864715817681768176e476fd00817681768776003f810018000a01"
    "4c0007007a0001d301a60179011f00f200c5007a007a9f0005844104890501c079fe000630840c04881b01de78fe00062d835704873101de77fe0006"
    "2b832204864701de76fe000028fe00002dd80005823804847301de74fe000624820304840901de73fe000623814e04831f01de72fe00002181008100"
    "81008100fd00817781778177d2770042b500000dfe0005010026000026e500078357420401873116817781778177af77fd008178817881789d780045"
    "e6008178817881789c78ea00000dfe00070201860001d20186810081008700078441480401890518c179fe000831840c450401881b17df78fe00002e"
    "fd0081798179817986790048fd008179817981798579",
    "1753514c69746520666f726d61742033000400020218402020fe000002fe000043f6000002fe000004f6000001de000502002e63010dfe000702038f"
    "0003b7038f810081008100810081008100e2005826020617110f013b696e6465787469740343524541544520494e444558207469204f4e2074286229"
    "2f0106170f0f014f7461626c65747402435245415445205441424c452074286120494e54454745522c2062205445585429e9000005fe0002100346fd"
    "00204303db03ce03c103b403a7039a038d0386037e0376036e0366035e0356034e0346810081008100810081008100e400043686d6bf2afe00043384"
    "e2ad1efe00043184a5a85bfe00042f83e8a418fe00042d83ab9f55fe00042b82ee9b12fe00042982b1964ffe00042481f4920cfe000320bd8443fe00"
    "0015fbff02c2fb7afe000012fcff03fec8f26efe00000efcff03feaab02bfe00000cfcff03fe8bede8fe00000afcff03fdedaba5fe000007fcff03fd"
    "cee962fe000006fcff03fd91e4dce9000602030c000301e5fd000638037a01e5029e810081008100ab000611891304922503814dd64dfe000018fe00"
    "0626842004883f03a156fe00002afe00006e94000610830c04861504a145fe000005e5008144be4403ff48e4dc810081008100810081008100c80081"
    "458145dd4503ff58271f81008100810081008100ad00000dfe000903017400037902a70174810081009b00018228fcff08fd91e4dc04018453038144"
    "8144de44018147fcff08fcf3a29904018311028143bf430065fcff07fcd4e0560409814fa042e900000dfe000702005f000254005fae0001836afcff"
    "08fdcee96204018757058146814681469c46018309fcff08fdb0a71f0401861504814581458145fd45e500814681468146fc4603ff67696281008100"
    "810081008a008147814781479b4703ff76aba58100810081008100ef00000dfe0005010192000192810081008100f90001844bfcff08fdedaba50401"
    "8919068147814781478147bb47e5008148814881488148ba480285ede8810081008100cf00000dfe000501013100013181008100da0001852cfcff08"
    "fe8bede804018a5b0781488148814881488148da48e50081498149814981498149d9490295302b81008100b000000dfe00050100d00000d08100bb00"
    "01860dfcff08feaab02b04018c1d08814981498149814981498149f949e500814a814a814a814a814a814af84a02a4726e81009100170a00a0000700"
    "36000036037e00eb02b20174024801de00a0e30005880604900904a141fe000034fe00004bba0005886704914b048242fe000637894804930d04a143"
    "fe00063a8a2904944f04a144fe00063d822b04845304a144fe000604814a048311048143bf4308ff39a2996904814f04a04203ff2a6056e900000afe"
    "0013080098000098037e031402aa024001d6016c0102cf000101adfd0000b5ba00058b0a04961104a145fe000640883204906303a14cfe0006168751"
    "048f2103a14bfe0006138670048d5f03a14afe00060f860f048c1d03a149fe00060d852e048a5b03a148fe00060b844e04891904a147fe000609836d"
    "04875704a146fe000008e900000dfe000501006f00006f9c0001866efcff08fec8f26e04018d5f09814a814a814a814a814a814a984ae500814b814b"
    "814b814b814b814b974b02b3b4b18100ee00814b814b814b814b814b814b964b8100f000000dfe000b04012900037503020246012981008100e80001"
    "8972fbff07c2fb7a040193670d814e814ef84efe00021c8911fbff07a4b937040192250c814dd94dfe0002198830fbff0785f6f4040190630ba24cfe"
    "000217874ffcff08fee7b4b104018f210aa24bfe000014e500814c814c814c814c814c814c814cb64c02c2f6f4cf00814c814c814c814c814c814c81"
    "4cb54ccd00814d814d814d814d814d814d814da04d02d23937e500814d814d814d814d814d814d814d9d4de600001b814e814e814e814e814e814e81"
    "4e9d4ee500814ed84e02e17b7a810081008100810081008100ad00814e814e814e814e814e814e814e9d4ee600001e814f814f814f814f814f814f81"
    "4f9d4fe500814f814ff74f02f0bdbd810081008100810081008e00814f814f814f814f814f814f814f9d4fe900000dfe000903005700026a00930057"
    "b8000738bd844303017510cd51078b34000401966b0f815081508150b650fe0002238a53fbff07e1bdbd040195290e814f814f974ffe00001fe60000"
    "2281508150815081508150815081509d50e50081508150965081008100810081008100ec0081508150815081508150815081509d50e900000dfe0009"
    "0300e6000349024800e68100a9000a825c81f4920c0401853b1381548154aa540a817b81b78d49040183791281538b5309811afa8906040182371181"
    "52ec52e5008153eb53022dc6c98100810081008100810081009e00000afe001308009300009300fd037e034302a5023b01d10167f0000302a5013e9b"
    "0005897404936703a14efe00061a8a5504952903a14ffe00061d833f04867d03a155fe000628825e04853b03a154fe000627817d04837903a153fe00"
    "0625811c048237038152ec52061e84863a037503cd51080f42438b3304966b08a150fe000021e50081548a54023d090c810081008100810081008100"
    "fb0081558155a955024c4b4f81008100810081008100e000000dfe00050102250002258100810081008100e6000a833d82b1964f0401867d14815581"
    "558155c955e500815681568156c856025b8d928100810081008100c100000dfe00050101c40001c4810081008100c7000a841e82ee9b120401883f15"
    "8156815681568156e856e5008157815781578157e757026acfd5810081008100a200000dfe000501016300016381008100a8000a847f83ab9f550401"
    "8a011681578157815781578757e50081588158815881588658027a1218810081008300000dfe0005010102000102810089000a856083e8a41804018b"
    "431781588158815881588158a658e50081598159815981598159a559030089545b81008100e500000dfe00050100a10000a18100ea000a864184a5a8"
    "5b04018d0518815981598159815981598159c559e500815a815a815a815a815a815ac45a030098969e8100c600000dfe0005010040000040cb000a87"
    "2284e2ad1e04018e4719815a815a815a815a815a815a815ae45ae5008141814181418141814181418141e3410300a7d8e1a300814181418141814181"
    "4181418141e241a400000dfe000b0400b900037a02f0020500b98100d8000a8a2686d6bf2a0401944f1d81448144c444fe000b3f89458699ba670401"
    "930d1c8143a543fe000b3c886485dcb6240401914b1b8642fe000b398803859fb161040190091aa241fe000035e50081428142814281428142814281"
    "42a1420300b71b24e900000afe000b04024000037e031402aa02408100810081008100d100058725048e4704a15afe0006328644048d0504a159fe00"
    "06308562048b4303a158fe00062e8501048a0103a157fe00002ce50081428142814281428142814281429d42e600003b814381438143814381438143"
    "81439d43e50085430300c65d67810081008100810081008100810081438143814381438143814381439d43e600003e81448144814481448144814481"
    "449d44e5008144a4440300d59faa810081008100810081008100e20081448144814481448144814481449d44e6000041814581458145814581458145"
    "81459d45e50081458145c3450300e4e1ed81008100810081008100c30081458145814581458145814581459d45e900000dfe000501023b00023b8100"
    "810081008100d0000a8b078793c36d040196111e814581458145e345fe000042e900",
};
// Indexed like kFiles. Each entry has to equal the page size in that file's header, because the
// buffer pool is sized from this table and the pager reads the header.
constexpr uint32_t kPageSizes[] = {512, 512, 1024};
constexpr int64_t kTableRoot = 2;
constexpr int64_t kIndexRoot = 3;

// Undoes two layers: pairs of hex digits become bytes, then the control bytes are expanded. A
// control byte of 5 copies the next 6 bytes; 200 repeats the next byte 57 times.
std::vector<uint8_t> unpack(const char* hex) {
  std::vector<uint8_t> packed;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    // Takes lowercase hex digits: whatever sorts after '9' is read as 'a' to 'f'.
    auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    packed.push_back(static_cast<uint8_t>(nib(p[0]) << 4 | nib(p[1])));
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < packed.size();) {
    const uint8_t n = packed[i++];
    if (n < 128) {
      // The second bound ends a literal run at the end of the packed data, so a run cut short
      // yields fewer bytes instead of reading on.
      for (size_t k = 0; k <= n && i < packed.size(); ++k) out.push_back(packed[i++]);
    } else if (i < packed.size()) {
      out.insert(out.end(), 257 - n, packed[i++]);
    }
  }
  return out;
}

// Set QUARN_FUZZ_TRACE to see the operations of an input.
bool trace() {
  // The environment is read on the first call and the answer kept for the process, so the check
  // costs little on each operation.
  static const bool on = std::getenv("QUARN_FUZZ_TRACE") != nullptr;
  return on;
}

// Aborts so that the fuzzer stops and keeps the input that led here. Setup failures, broken
// expectations and differences from the model all end in this call.
[[noreturn]] void fault(const std::string& what) {
  fmt::print(stderr, "btree write fault: {}\n", what);
  std::abort();
}

// Reads the input front to back; past its end every byte is zero.
struct Input {
  // Borrowed from the fuzzer, which owns the bytes for the length of one run.
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool done() const { return pos >= size; }
  // At the end pos stays where it is, so an operation cut off in the middle of its arguments still
  // runs, with zeros for the rest, and done() then ends the loop.
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
};

// Texts with the same first letter share a long prefix, so comparing two of them has to reach the
// last three characters, which for long texts lie on overflow pages. With length 5, seed 1 gives
// "bbaab" and seed 27 gives "bbbgb".
std::string make_text(uint8_t seed, size_t len) {
  std::string s(len, static_cast<char>('a' + seed % 26));
  // A tail that differs by seed keeps equal-length texts apart.
  for (size_t i = 0; i < len && i < 3; ++i) s[len - 1 - i] = static_cast<char>('a' + (seed >> (2 * i)) % 26);
  return s;
}

// Columns in table order, a then b. The rowid is not part of the record; it travels in the
// BTreeKey.
ImmutableRecord row_record(int64_t a, const std::string& b) {
  std::vector<Value> v{Value::integer(a), Value::text(b)};
  return *ImmutableRecord::from_values(v);
}
// The text comes first and the rowid last, so rows with equal text still have distinct entries,
// sorted by rowid. IndexModel pairs use the same order, which lets scans compare the two directly.
ImmutableRecord index_record(const std::string& b, int64_t rowid) {
  std::vector<Value> v{Value::text(b), Value::integer(rowid)};
  return *ImmutableRecord::from_values(v);
}

using TableModel = std::map<int64_t, std::pair<int64_t, std::string>>;
using IndexModel = std::set<std::pair<std::string, int64_t>>;

// One database in memory with its pager, three cursors and a model of what both trees should hold.
// After a successful begin() a write transaction is open and the cursors exist; commit and
// rollback end it and begin() opens the next, so operations can assume both.
class Session {
 public:
  // The file is in place before the pager is built over it. Failures here are faults for damaged
  // files too, since none of these steps should depend on the patched bytes.
  Session(std::vector<uint8_t> file, uint32_t page_size, size_t cache_pages, bool sound)
      : io_(io::MemoryIO::new_()), sound_(sound), page_size_(page_size) {
    auto f = io_->open_file("fuzz.db", io::OpenFlags::Create(), false);
    if (!f) fault("open");
    auto w = (*f)->pwrite(0, io::make_buffer(io::Buffer::new_(std::move(file))),
                          io::Completion::new_write([](io::WriteOutcome) {}));
    if (!w || !io_->wait_for_completion(*w)) fault("seed write");
    // The pool gets 1 MiB, room for 2048 pages of 512 bytes or 1024 pages of 1024.
    pool_ = BufferPool::begin_init(io_, 1 << 20);
    if (!pool_->finalize_with_page_size(page_size)) fault("pool");
    auto shared = open_shared_if_exists(*io_, "fuzz.db-wal", io::OpenFlags::Create());
    if (!shared) fault("log open");
    shared_ = *shared;
    storage_ = DatabaseFile::new_(*f);
    pending_ = std::make_shared<PendingPage1>();
    // The pager reads the (possibly damaged) header itself when first asked.
    PagerSetup setup;
    setup.io = io_;
    setup.storage = storage_;
    setup.shared_wal = shared_;
    setup.pool = pool_;
    setup.cache_pages = cache_pages;
    setup.page1_lock = page1_lock_;
    setup.pending_page1 = pending_;
    auto made = build_pager(std::move(setup), std::nullopt);
    if (!made) fault("pager");
    pager_ = *made;
    // Kept so that the destructor can ask whether a transaction is still open.
    wal_ = pager_->wal();
  }
  // The fuzz loop may stop with a transaction open, or after a begin() that failed and left none.
  // The read lock tells the two apart, so rollback_tx is called just for the first.
  ~Session() {
    drop_cursors();
    if (wal_->holds_read_lock()) pager_->rollback_tx(conn_);
  }

  template <class F>
  auto run(F&& step) -> decltype(step()) {
    // The steps passed in capture their operands by reference, so keys and records must be locals
    // that outlive this call, as in put_row, and not temporaries inside an argument.
    return io::drive(*io_, std::forward<F>(step));
  }

  // Opens the write transaction and fresh cursors. False when a damaged
  // file refuses it.
  bool begin() {
    // The order is read transaction, write transaction, page 1, cursors, and each failure undoes
    // just what was taken before it. Nothing is held yet if this first step fails.
    if (auto r = pager_->begin_read_tx(); !r) return expect_error("begin read", r.error());
    if (auto r = pager_->begin_write_tx(); !r) {
      // The read transaction is already open, so it has to be closed here; rollback() is used from
      // the next step on, when the write transaction exists as well.
      pager_->end_read_tx();
      return expect_error("begin write", r.error());
    }
    if (auto r = run([&] { return pager_->maybe_allocate_page1(); }); !r) {
      rollback();
      return expect_error("page 1", r.error());
    }
    conn_.set_tx_state(TransactionState::write());
    return open_cursors();
  }

  // Needs the write transaction that begin() has opened. Two of the three cursors are on the table
  // tree: table_ writes and reader_ scans alongside it.
  bool open_cursors() {
    auto t = BTreeCursor::new_(pager_, kTableRoot);
    std::vector<IndexColumnKey> cols{IndexColumnKey{}};
    auto info = std::make_shared<IndexInfo>(IndexInfo::from_columns(cols, true, false));
    auto i = BTreeCursor::new_index(pager_, kIndexRoot, info);
    auto r = BTreeCursor::new_(pager_, kTableRoot);
    // The first failure in the order table, index, reader is the one reported. The errors live in
    // the local results, so rollback() can run before they are read.
    if (!t || !i || !r) {
      rollback();
      return expect_error("cursor", t ? (i ? r.error() : i.error()) : t.error());
    }
    table_ = std::move(*t);
    index_ = std::move(*i);
    reader_ = std::move(*r);
    // Makes the first reader_step of the new transaction rewind, since a new cursor has no
    // position to step from.
    reader_live_ = false;
    // Cursors on one tree learn of each other's writes through the pager.
    table_->register_with_pager();
    index_->register_with_pager();
    reader_->register_with_pager();
    return true;
  }

  // Runs before a commit or rollback, so that no cursor keeps a position in pages the transaction
  // is about to settle or discard.
  void drop_cursors() {
    table_.reset();
    index_.reset();
    reader_.reset();
    reader_live_ = false;
  }

  void rollback() {
    drop_cursors();
    pager_->rollback_tx(conn_);
    conn_.set_tx_state(TransactionState::none());
    // Copied, not moved: the committed models must survive, because several rollbacks can follow
    // one commit.
    table_model_ = committed_table_;
    index_model_ = committed_index_;
  }

  // On a sound file an error is a fault; on a damaged one it ends the
  // transaction, as a failed statement would.
  bool expect_error(const char* what, const TolveError& e) {
    // Returns false whenever it returns at all, so begin() and open_cursors() can pass the result
    // straight on as their own failure.
    if (sound_) fault(fmt::format("{}: {}", what, e.to_string()));
    return false;
  }
  // For damaged files: drops the transaction and starts a new one. The result is that of begin(),
  // so true means the input can go on and false that the file refuses further work. The cursors
  // are new afterwards, so a caller must return at once and not continue its operation.
  bool failed(const char* what, const TolveError& e) {
    expect_error(what, e);
    rollback();
    return begin();
  }

  // ---- table
  bool put_row(int64_t rowid, int64_t a, const std::string& b) {
    if (trace()) fmt::print(stderr, "put row {} len {}\n", rowid, b.size());
    auto rec = row_record(a, b);
    // The seek places the cursor where the insert works, both for a new rowid and for one that
    // exists and is overwritten.
    if (auto r = run([&] { return table_->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); }); !r)
      return failed("row seek", r.error());
    if (auto r = run([&] { return table_->insert(BTreeKey::table(rowid, rec)); }); !r)
      return failed("row insert", r.error());
    // Changed after the insert has succeeded, so a failed one leaves no trace. Assigning through
    // the key replaces an old row, just as the tree does.
    table_model_[rowid] = {a, b};
    return true;
  }
  bool delete_row(int64_t rowid) {
    if (trace()) fmt::print(stderr, "delete row {}\n", rowid);
    auto s = run([&] { return table_->seek(SeekKey::table_rowid(rowid), SeekOp::ge(true)); });
    if (!s) return failed("row seek", s.error());
    // Looked up before the delete, to compare with what the seek found. On a damaged file the two
    // may differ, and then the tree's answer decides.
    const bool in_model = table_model_.count(rowid) != 0;
    if (sound_ && (s->value() == SeekResult::Found) != in_model)
      fault(fmt::format("row {} found {} but the model {}", rowid, s->value() == SeekResult::Found, in_model));
    // Deleting a row that is not there is a successful no-op.
    if (s->value() != SeekResult::Found) return true;
    // Removes the entry the cursor stands on, so nothing may move table_ between the seek above
    // and this call.
    if (auto r = run([&] { return table_->delete_entry(); }); !r) return failed("row delete", r.error());
    table_model_.erase(rowid);
    return true;
  }
  bool seek_row(int64_t rowid, uint8_t how) {
    // The positions in this array are the case numbers below. Changing the order here means
    // changing the switch and eq_only too.
    static const SeekOp kOps[] = {SeekOp::ge(true), SeekOp::gt(), SeekOp::le(false), SeekOp::lt(), SeekOp::ge(false),
                                  SeekOp::le(true)};
    const SeekOp op = kOps[how % 6];
    auto s = run([&] { return table_->seek(SeekKey::table_rowid(rowid), op); });
    if (!s) return failed("row seek", s.error());
    if (!sound_) return true;
    // Where the model says the seek must land.
    std::optional<int64_t> want;
    // With rows 3, 6 and 9, a seek for 6 wants 6 for ge and le, 9 for gt and 3 for lt; a seek for
    // 7 wants 9, 6, 9 and 6. The true and false forms share a case, since the flag does not change
    // which row is nearest.
    switch (how % 6) {
      case 0:
      case 4: {
        auto it = table_model_.lower_bound(rowid);
        if (it != table_model_.end()) want = it->first;
        break;
      }
      case 1: {
        auto it = table_model_.upper_bound(rowid);
        if (it != table_model_.end()) want = it->first;
        break;
      }
      case 2:
      case 5: {
        auto it = table_model_.upper_bound(rowid);
        // If the bound is the first row, nothing lies at or below the target and want stays empty;
        // stepping back from begin() would be undefined.
        if (it != table_model_.begin()) want = std::prev(it)->first;
        break;
      }
      case 3: {
        auto it = table_model_.lower_bound(rowid);
        if (it != table_model_.begin()) want = std::prev(it)->first;
        break;
      }
    }
    // Operations 0 and 5 are the two built with true. For these a row that is present has to be
    // reported as Found.
    const bool eq_only = how % 6 == 0 || how % 6 == 5;
    if (eq_only && table_model_.count(rowid) && s->value() != SeekResult::Found)
      fault(fmt::format("seek for the present row {} missed it", rowid));
    // A seek may stop beside its target and leave the last step to the
    // caller; only an exact hit is checked.
    if (s->value() == SeekResult::Found) {
      auto got = run([&] { return table_->rowid(); });
      if (!got) return failed("rowid", got.error());
      // An empty want is a fault too: Found means the cursor is on a row, so the model must have
      // one to match it. The -1 in the message stands for a cursor without a rowid.
      if (!want || got->value() != want) fault(fmt::format("seek {} op {} landed on {}", rowid, how % 6,
                                                           got->value() ? *got->value() : -1));
    }
    return true;
  }
  // Both directions over the whole table, against the model.
  bool scan_table(bool backwards) {
    std::vector<std::pair<int64_t, std::pair<int64_t, std::string>>> got;
    auto r = run([&] { return backwards ? table_->last() : table_->rewind(); });
    if (!r) return failed("table scan", r.error());
    size_t guard = 0;
    while (table_->has_record()) {
      // A sound table holds at most the 30 rows of a starting file plus one for each of 256
      // operations, far below this limit. It turns a scan going round in circles into a fault in
      // place of a timeout.
      if (++guard > 100000) fault("table scan does not end");
      auto id = run([&] { return table_->rowid(); });
      if (!id) return failed("rowid", id.error());
      auto rec = run([&] { return table_->record(); });
      if (!rec) return failed("record", rec.error());
      // On a damaged file the scan still reads each rowid and record, to exercise the reads, but
      // neither decodes nor keeps them, as there is nothing to compare with.
      if (sound_) {
        if (!id->value() || !rec->value()) fault("row without rowid or record");
        auto vals = rec->value()->get_values();
        if (!vals || vals->size() != 2) fault("row record does not decode");
        // The text is copied into a string of its own before the cursor moves on.
        got.push_back({*id->value(), {vals->at(0).as_integer(), std::string(vals->at(1).as_text())}});
      }
      r = run([&] { return backwards ? table_->prev() : table_->next(); });
      if (!r) return failed("table step", r.error());
    }
    if (!sound_) return true;
    // The model runs in ascending order, so a backward scan is turned round first and both
    // directions share the comparison.
    if (backwards) std::reverse(got.begin(), got.end());
    // Must come before the loop below, which indexes got by the position in the model.
    if (got.size() != table_model_.size()) fault(fmt::format("table holds {} rows, the model {}", got.size(),
                                                            table_model_.size()));
    size_t i = 0;
    for (const auto& [rowid, v] : table_model_) {
      // The number in the message is the position in rowid order, not the rowid.
      if (got[i].first != rowid || got[i].second != v) fault(fmt::format("row {} differs from the model", i));
      ++i;
    }
    return true;
  }

  // ---- index
  // Positions the index cursor on an entry equal to `key`, if there is one,
  // else where `key` belongs. An entry held by an interior page is reached
  // by one step from the leaf the seek ends on; an insert there overwrites.
  Result<bool> find_entry(const ImmutableRecord& key) {
    // Three outcomes: Found is a hit on the spot, TryAdvance means an equal key may be one step
    // ahead, and other results mean there is none. QTRY hands an error to the caller, which ends
    // the transaction through failed().
    auto r = QTRY(run([&] { return index_->seek(SeekKey::index_key(key), SeekOp::ge(true)); })).value();
    if (r == SeekResult::Found) return true;
    if (r != SeekResult::TryAdvance) return false;
    QTRY(run([&] { return index_->next(); }));
    // The step can run off the end of the tree, and then there is no entry to compare.
    const ImmutableRecord* cur =
        index_->has_record() ? QTRY(run([&] { return index_->record(); })).value() : nullptr;
    // Compares the encoded records byte for byte, so both text and rowid have to match.
    if (cur && std::ranges::equal(cur->get_payload(), key.get_payload())) return true;
    // The seek saw an equal key on the way down, so the step must reach it.
    if (sound_) fault("the step after a seek that saw its key missed it");
    // The cursor now stands on a different entry, where an insert would overwrite the wrong one.
    // put_entry reads this flag; for delete_entry the false result is enough.
    stepped_past_ = true;
    return false;
  }
  bool put_entry(const std::string& b, int64_t rowid) {
    // Prints the first letter, the length and the last three characters, which is what make_text
    // varies: "bbbgb" shows as bx5 bgb, and an empty text as -x0.
    if (trace()) fmt::print(stderr, "put entry {}x{} {} {}\n", b.empty() ? '-' : b[0], b.size(), b.substr(b.size() > 3 ? b.size() - 3 : 0), rowid);
    auto key = index_record(b, rowid);
    // find_entry sets this flag but does not clear it, and an earlier delete_entry may have left
    // it true.
    stepped_past_ = false;
    auto found = find_entry(key);
    if (!found) return failed("entry seek", found.error());
    // A damaged tree may leave the cursor on an interior entry that differs.
    if (stepped_past_) return true;
    // Whether the entry was found makes no difference: an equal one is overwritten, otherwise a
    // new one goes in. The set in the model likewise keeps one copy of a repeated pair.
    if (auto r = run([&] { return index_->insert(BTreeKey::index(key)); }); !r)
      return failed("entry insert", r.error());
    index_model_.insert({b, rowid});
    return true;
  }
  bool delete_entry(const std::string& b, int64_t rowid) {
    if (trace()) fmt::print(stderr, "delete entry {}x{} {} {}\n", b.empty() ? '-' : b[0], b.size(), b.substr(b.size() > 3 ? b.size() - 3 : 0), rowid);
    auto key = index_record(b, rowid);
    auto found = find_entry(key);
    if (!found) return failed("entry seek", found.error());
    const bool in_model = index_model_.count({b, rowid}) != 0;
    // Both directions count: an entry the tree has lost and one that should be gone are faults
    // alike.
    if (sound_ && *found != in_model) fault(fmt::format("entry found {} but the model {}", *found, in_model));
    if (!*found) return true;
    // Works at the position find_entry left, which may be an entry on an interior page reached by
    // its extra step.
    if (auto r = run([&] { return index_->delete_entry(); }); !r) return failed("entry delete", r.error());
    index_model_.erase({b, rowid});
    return true;
  }
  // The same walk as scan_table, with the entry's text and rowid both taken from the record, as an
  // index entry has no separate rowid key.
  bool scan_index(bool backwards) {
    std::vector<std::pair<std::string, int64_t>> got;
    auto r = run([&] { return backwards ? index_->last() : index_->rewind(); });
    if (!r) return failed("index scan", r.error());
    size_t guard = 0;
    while (index_->has_record()) {
      if (++guard > 100000) fault("index scan does not end");
      auto rec = run([&] { return index_->record(); });
      if (!rec) return failed("entry", rec.error());
      if (sound_) {
        if (!rec->value()) fault("entry without record");
        auto vals = rec->value()->get_values();
        if (!vals || vals->size() != 2) fault("index record does not decode");
        got.emplace_back(std::string(vals->at(0).as_text()), vals->at(1).as_integer());
      }
      r = run([&] { return backwards ? index_->prev() : index_->next(); });
      if (!r) return failed("index step", r.error());
    }
    if (!sound_) return true;
    if (backwards) std::reverse(got.begin(), got.end());
    // The comparison below is bounded by got alone, so unequal sizes have to be ruled out first; a
    // longer got would run past the end of the model.
    if (got.size() != index_model_.size()) fault(fmt::format("index holds {} entries, the model {}", got.size(),
                                                            index_model_.size()));
    // Checks order as well as content: the set sorts by the bytes of the text and then by rowid,
    // and the tree has to agree.
    if (!std::equal(got.begin(), got.end(), index_model_.begin())) fault("index differs from the model");
    return true;
  }

  // ---- a second cursor on the table, stepping while the first one writes
  bool reader_step(bool restart) {
    if (trace()) fmt::print(stderr, "reader step {}\n", restart);
    // Between two calls the other cursor may have inserted, overwritten or deleted rows, even the
    // one the reader stands on. The reader keeps its place across that, and so the steps are
    // spread over separate operations.
    if (restart || !reader_live_) {
      auto r = run([&] { return reader_->rewind(); });
      if (!r) return failed("reader rewind", r.error());
      reader_live_ = true;
      // A new pass starts from the lowest row, so the ascending check has to forget the last one.
      reader_last_.reset();
    } else {
      auto r = run([&] { return reader_->next(); });
      if (!r) return failed("reader step", r.error());
    }
    if (!reader_->has_record()) {
      // The pass is over; the next call starts another rather than stepping beyond the end.
      reader_live_ = false;
      return true;
    }
    auto id = run([&] { return reader_->rowid(); });
    if (!id) return failed("reader rowid", id.error());
    if (sound_) {
      if (!id->value()) fault("reader without rowid");
      const int64_t rowid = *id->value();
      // A forward scan never goes back, and what it shows is in the table.
      if (reader_last_ && rowid <= *reader_last_) fault(fmt::format("reader went from {} to {}", *reader_last_, rowid));
      if (!table_model_.count(rowid)) fault(fmt::format("reader shows row {} the table lacks", rowid));
      auto rec = run([&] { return reader_->record(); });
      if (!rec) return failed("reader record", rec.error());
      if (!rec->value()) fault("reader without record");
      auto vals = rec->value()->get_values();
      // The text must be the one last written by put_row, so this catches a reader that still
      // shows the content from before an overwrite.
      if (!vals || vals->size() != 2 || std::string(vals->at(1).as_text()) != table_model_.at(rowid).second)
        fault(fmt::format("reader shows a stale row {}", rowid));
      reader_last_ = rowid;
    }
    return true;
  }

  // ---- transactions
  bool commit() {
    if (trace()) fmt::print(stderr, "commit\n");
    // The cursors belong to the transaction that ends here; begin() makes new ones for the next.
    drop_cursors();
    auto r = run([&] { return pager_->commit_tx(conn_, true); });
    if (!r) {
      expect_error("commit", r.error());
      // Puts the models back to the last commit as well, so that they match what the pager has
      // kept.
      rollback();
      return begin();
    }
    // Saved before begin(), because a failure in there calls rollback(), which copies these over
    // the models; with the old snapshots the rows just committed would be lost from them.
    committed_table_ = table_model_;
    committed_index_ = index_model_;
    if (!begin()) return false;
    // The scans run in the new transaction, so they show what the commit left behind. On a damaged
    // file a failed scan may recover into another transaction and return true, and the check below
    // then runs in that one.
    if (!scan_table(false) || !scan_index(false)) return false;
    // Page 1, the root of the schema table, is listed with the two test trees. On a damaged file
    // the check still runs, to exercise it, and its findings are ignored.
    auto findings = integrity_check(*pager_, {1, kTableRoot, kIndexRoot}, 20);
    if (sound_) {
      if (!findings) fault("integrity check: " + findings.error().to_string());
      if (auto text = format_integrity_check_result(*findings)) fault("integrity check: " + *text);
    }
    return true;
  }
  bool roll_back_and_begin() {
    if (trace()) fmt::print(stderr, "rollback\n");
    rollback();
    return begin();
  }

  uint32_t page_size() const { return page_size_; }
  // References to the live models: an operation that changes or rolls them back may invalidate
  // iterators taken from them.
  const TableModel& table_model() const { return table_model_; }
  const IndexModel& index_model() const { return index_model_; }
  // Call before begin(). It sets both copies, so a rollback before the first commit returns to the
  // rows of the starting file.
  void set_committed(TableModel t, IndexModel i) {
    committed_table_ = table_model_ = std::move(t);
    committed_index_ = index_model_ = std::move(i);
  }

 private:
  // Members are destroyed in reverse order, so the IO declared first outlives the pager, the log
  // and the cursors that are built on it.
  std::shared_ptr<io::MemoryIO> io_;
  // True makes errors and differences from the model faults; false lets operations fail and skips
  // the comparisons.
  bool sound_;
  uint32_t page_size_;
  std::shared_ptr<BufferPool> pool_;
  WalFileSharedRef shared_;
  DatabaseStorageRef storage_;
  std::shared_ptr<PendingPage1> pending_;
  // Set by its initializer, so it exists before the constructor body hands it to the pager.
  std::shared_ptr<std::mutex> page1_lock_ = std::make_shared<std::mutex>();
  WalRef wal_;
  std::shared_ptr<Pager> pager_;
  quarn_core::Connection conn_;
  std::unique_ptr<BTreeCursor> table_, index_, reader_;
  // True while reader_ is in the middle of a pass and can be stepped; false makes the next
  // reader_step rewind.
  bool reader_live_ = false;
  bool stepped_past_ = false;
  // The rowid the current pass showed last, empty at its start. It is kept up on sound files,
  // where the order is checked.
  std::optional<int64_t> reader_last_;
  // The first of each pair follows the open transaction and the second holds the state of the last
  // commit, to which rollback() returns.
  TableModel table_model_, committed_table_;
  IndexModel index_model_, committed_index_;
};

// A file image with the rows and entries it holds. The three must agree, or the first check of a
// sound file faults.
struct Seed {
  std::vector<uint8_t> file;
  TableModel table;
  IndexModel index;
};

// The rows of the second and third files, as sqlite3 wrote them.
const std::vector<Seed>& seeds() {
  // Unpacked on first use and shared by all later inputs, so callers copy what they mean to
  // change.
  static const std::vector<Seed> kSeeds = [] {
    std::vector<Seed> out;
    for (int k = 0; k < 3; ++k) {
      Seed s;
      s.file = unpack(kFiles[k]);
      // The first file is empty, so its models stay empty too. k follows the order of kFiles.
      if (k == 1) {
        // Leaves 20 rows, as multiples of 5 are skipped. For i = 14 the rowid is 42 and the text
        // is 742 % 700 = 42 times the letter 'o'.
        for (int64_t i = 1; i <= 24; ++i) {
          if (i % 5 == 0) continue;
          std::string b = std::string(900, static_cast<char>('a' + i % 26)) + std::to_string(i);
          b.resize(static_cast<size_t>((i * 53) % 700));
          s.table[i * 3] = {i, b};
          s.index.insert({b, i * 3});
        }
      } else if (k == 2) {
        // 30 rows with rowids from -14000042 to 15000045, negative ones and 0 included. For i = 16
        // the rowid is 1000003 and the text is 1552 % 1500 = 52 times 'Q'.
        for (int64_t i = 1; i <= 30; ++i) {
          std::string b(static_cast<size_t>((i * 97) % 1500), static_cast<char>('A' + i % 26));
          s.table[(i - 15) * 1000003] = {i, b};
          s.index.insert({b, (i - 15) * 1000003});
        }
      }
      out.push_back(std::move(s));
    }
    return out;
  }();
  return kSeeds;
}

int64_t pick_rowid(Input& in) {
  // The top two bits choose the range and the low six the place in it: 71 gives 7 * 3 = 21, and
  // 161 gives (33 - 32) * 1000003.
  const uint8_t k = in.u8();
  switch (k >> 6) {
    case 0: return k % 64;                                 // dense, near the seeds' small rowids
    case 1: return static_cast<int64_t>(k % 64) * 3;      // on the second file's rows
    case 2: return (static_cast<int64_t>(k % 64) - 32) * 1000003;  // on the third file's rows
    // The ends of the rowid range: 192 gives INT64_MIN and 193 gives INT64_MAX - 1, the highest
    // this can reach, since an odd k takes off at least 1.
    default: return static_cast<int64_t>(k % 2 ? INT64_MAX - (k % 64) : INT64_MIN + (k % 64));
  }
}

size_t pick_len(Input& in, uint32_t page_size) {
  const uint16_t v = in.u16();
  // Mostly small; otherwise up to three pages, with lengths near the
  // local-payload limits reachable.
  if (v < 0x8000) return v % 64;
  // The + 1 lets exactly three pages come up. With 512-byte pages the length is 0 to 1536; for v =
  // 32768 it is 32768 % 1537 = 491.
  return v % (3 * page_size + 1);
}

void fuzz(const uint8_t* data, size_t size) {
  Input in{data, size};
  const uint8_t mode = in.u8();
  const bool damaged = (mode & 3) == 3;
  // Bit 4 sets the cache size but also counts in the shift: a mode of 7 damages the second file
  // with the default cache, 23 the third with 12 pages.
  const size_t which = damaged ? (mode >> 2) % 3 : mode & 3;
  const Seed& seed = seeds()[which];
  std::vector<uint8_t> file = seed.file;
  if (damaged) {
    // Between 1 and 16 patches, each a position and a value. Taking the position modulo the file
    // size keeps it inside the file.
    const size_t patches = in.u8() % 16 + 1;
    for (size_t p = 0; p < patches; ++p) {
      const size_t at = (size_t{in.u8()} << 16 | in.u16()) % file.size();
      // Read before the position is checked, so a patch that is skipped uses up as much input as
      // one that is applied.
      const uint8_t v = in.u8();
      // The page size and format versions stay: the buffer pool is sized
      // before the header is read.
      if (at >= 16 && at < 20) continue;
      file[at] = v;
    }
  }
  Session s(std::move(file), kPageSizes[which], mode & 0x10 ? 12 : kDefaultPageCacheSize, !damaged);
  // For a damaged file the models still describe the undamaged one. They then serve to pick rows
  // and entries to delete, not to judge results.
  s.set_committed(seed.table, seed.index);
  if (!s.begin()) return;
  const uint32_t ps = s.page_size();
  // The cap bounds the time one input can take, however long it is.
  for (size_t ops = 0; ops < 256 && !in.done(); ++ops) {
    const uint8_t op = in.u8();
    bool ok = true;
    // Beyond the choice made by op % 12, bit 4 of op is a flag for the scans and the reader: 6
    // scans the table forwards and 18 backwards, 9 steps the reader and 21 restarts it.
    switch (op % 12) {
      case 0:
      case 1: {  // insert or overwrite a row
        const int64_t rowid = pick_rowid(in);
        const uint8_t a = in.u8();
        // The same byte is stored in column a and seeds the text, so writing a rowid again with
        // another byte changes both columns.
        ok = s.put_row(rowid, a, make_text(a, pick_len(in, ps)));
        break;
      }
      case 2: {  // delete a row, mostly one that exists
        const uint8_t k = in.u8();
        const auto& m = s.table_model();
        // An empty model has to take this branch, since k % m.size() would divide by zero. The
        // high bit aims at an arbitrary rowid, which may be absent.
        if (k & 0x80 || m.empty()) {
          ok = s.delete_row(pick_rowid(in));
        } else {
          ok = s.delete_row(std::next(m.begin(), static_cast<long>(k % m.size()))->first);
        }
        break;
      }
      case 3:
      case 4: {  // insert an index entry
        const int64_t rowid = pick_rowid(in);
        const uint8_t c = in.u8();
        ok = s.put_entry(make_text(c, pick_len(in, ps)), rowid);
        break;
      }
      case 5: {  // delete an index entry, mostly one that exists
        const uint8_t k = in.u8();
        const auto& m = s.index_model();
        if (k & 0x80 || m.empty()) {
          const int64_t rowid = pick_rowid(in);
          const uint8_t c = in.u8();
          ok = s.delete_entry(make_text(c, pick_len(in, ps)), rowid);
        } else {
          // A copy, because delete_entry takes the text by reference and erases this very element
          // from the set.
          auto e = *std::next(m.begin(), static_cast<long>(k % m.size()));
          ok = s.delete_entry(e.first, e.second);
        }
        break;
      }
      case 6: ok = s.scan_table(op & 0x10); break;
      case 7: ok = s.scan_index(op & 0x10); break;
      case 8: {
        const int64_t rowid = pick_rowid(in);
        ok = s.seek_row(rowid, in.u8());
        break;
      }
      case 9: ok = s.reader_step(op & 0x10); break;
      case 10: ok = s.commit(); break;
      case 11: ok = s.roll_back_and_begin(); break;
    }
    // On a sound file an error has already aborted, so this is a damaged file that would not open
    // another transaction. The destructor cleans up.
    if (!ok) return;
  }
  // Checks the final state even if the input had no commit of its own. Nothing follows, so the
  // result is not needed.
  s.commit();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Damaged files are logged as errors; the log would drown the fuzzer.
  quarn_core::log::set_level(quarn_core::log::Level::Off);
  return 0;
}

// An empty input has no mode byte and is skipped; each other input gets a database of its own, so
// no state but the shared seeds carries over from one to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzz(data, size);
  return 0;
}
