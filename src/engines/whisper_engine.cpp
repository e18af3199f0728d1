/*
 * Checks a speech model file, loads it into whisper.cpp and turns audio samples into text. Loading
 * has a fixed order: the library's log is redirected, the file is walked record by record, then
 * the context and its state are created and handed to an engine object that owns them. Each
 * transcription writes its result into that one state and reads the segments back from it, with no
 * lock here, so calls on the same engine must not overlap.
 */
#include "engines/whisper_engine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <whisper.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "util/log.h"
#include "util/unicode.h"

namespace corvale::transcription {
namespace {

auto logger() { return log::get("corvale::engines::whisper_engine"); }

// whisper.cpp and ggml write their progress to standard error unless told otherwise.
void route_library_log() {
  // whisper_log_set installs one handler for the whole process, so a single call serves every
  // engine loaded later.
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(
        [](ggml_log_level level, const char* text, void*) {
          if (!text) return;
          std::string line(text);
          while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
          if (line.empty()) return;
          if (level == GGML_LOG_LEVEL_ERROR) {
            logger()->warn("whisper.cpp: {}", line);
          } else {
            logger()->trace("whisper.cpp: {}", line);
          }
        },
        nullptr);
  });
}

constexpr std::uint32_t kGgmlMagic = 0x67676d6c;
constexpr int kQuantVersionFactor = 1000;
// The number of frequency bins of a real transform: with WHISPER_N_FFT at 400 this is 201.
constexpr std::int32_t kMelBins = 1 + WHISPER_N_FFT / 2;

// The file mapped read-only: the walk touches the header pages and skips the weights.
class ModelFile {
 public:
  // A file of size 0 counts as open but stays unmapped, because mmap refuses a zero length; the
  // first read then fails for want of bytes. The descriptor is not kept, since a mapping outlives
  // it.
  explicit ModelFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      open_ = true;
      size_ = static_cast<std::uint64_t>(st.st_size);
      if (size_ > 0) {
        void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
          open_ = false;
        } else {
          data_ = static_cast<const unsigned char*>(p);
        }
      }
    }
    ::close(fd);
  }
  ~ModelFile() {
    if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  bool is_open() const { return open_; }
  // Cannot wrap below zero: pos_ moves only after a comparison with this value. Comparing n with
  // what is left, instead of adding it to pos_, keeps a huge n from overflowing.
  std::uint64_t remaining() const { return size_ - pos_; }
  bool at_end() const { return pos_ >= size_; }

  template <class T>
  bool read(T& out) {
    if (remaining() < sizeof(T)) return false;
    std::memcpy(&out, data_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool read_bytes(std::string& out, std::uint64_t n) {
    if (remaining() < n) return false;
    out.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  bool open_ = false;
  const unsigned char* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
};

bool known_ftype(std::int32_t ftype) {
  constexpr std::array<std::int32_t, 12> kKnown{0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14};
  for (auto k : kKnown)
    if (k == ftype) return true;
  return false;
}

bool in_range(std::int32_t v, std::int32_t lo, std::int32_t hi) { return v >= lo && v <= hi; }

class WhisperEngine final : public SpeechEngine {
 public:
  WhisperEngine(whisper_context* ctx, whisper_state* state, std::filesystem::path path, int threads)
      : ctx_(ctx), state_(state), path_(std::move(path)), threads_(threads) {}
  ~WhisperEngine() override {
    // The state was made from the context, so it goes first.
    whisper_free_state(state_);
    whisper_free(ctx_);
  }

  EngineKind kind() const override { return EngineKind::Whisper; }

  Result<std::string> transcribe(const EngineRequest& request) override {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = 3;
    params.beam_search.patience = -1.0f;
    // A null language makes whisper.cpp detect it. This pointer and the prompt's are borrowed from
    // request, which must stay unchanged until the inference returns.
    params.language = request.options.language == "auto" ? nullptr : request.options.language.c_str();
    params.translate = request.options.translate;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.no_speech_thold = 0.2f;
    params.initial_prompt = request.initial_prompt ? request.initial_prompt->c_str() : nullptr;
    if (threads_ > 0) params.n_threads = threads_;
    // Declared before listener and so destroyed after it, because the cancel callback writes to
    // this local. Relaxed order is enough, as the flag carries no other data.
    std::atomic<bool> aborted{false};
    std::optional<inference_queue::CancellationToken::Listener> listener;
    if (request.cancel) {
      listener.emplace(request.cancel->on_cancel([&aborted] { aborted.store(true, std::memory_order_relaxed); }));
      params.abort_callback = [](void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed); };
      params.abort_callback_user_data = &aborted;
    }

    if (params.language && whisper_lang_id(params.language) < 0) {
      return fail("unknown language '{}'", request.options.language);
    }
    if (request.samples.size() > static_cast<std::size_t>(INT32_MAX)) return fail("audio too long");
    const int rc =
        whisper_full_with_state(ctx_, state_, params, request.samples.data(), static_cast<int>(request.samples.size()));
    // Asked before rc, since an aborted run also comes back with an error code. A cancellation
    // that arrives just as the run ends still wins, and the finished text is dropped.
    if (aborted.load()) return fail("transcription cancelled");
    if (rc != 0) return fail("whisper.cpp failed with code {}", rc);

    std::string text;
    const int n = whisper_full_n_segments_from_state(state_);
    for (int i = 0; i < n; ++i) {
      // Segments are joined without a separator because they usually carry their own leading
      // space: " Hello." and " Bye." become "Hello. Bye." after the trim.
      if (const char* segment = whisper_full_get_segment_text_from_state(state_, i)) text += segment;
    }
    return std::string(unicode::ascii_trim(text));
  }

 private:
  whisper_context* ctx_;
  whisper_state* state_;
  std::filesystem::path path_;
  int threads_;
};

}  // namespace

// The steps follow the file's layout and share one cursor, so a step left out or moved would make
// the next one read the wrong bytes.
Result<> check_whisper_model_file(const std::filesystem::path& model_path) {
  ModelFile f(model_path);
  if (!f.is_open()) return fail("cannot open model file {}", model_path.string());

  std::uint32_t magic = 0;
  if (!f.read(magic) || magic != kGgmlMagic) return fail("invalid model file (bad magic)");

  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
  // n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype
  std::array<std::int32_t, 11> hp{};
  for (auto& v : hp)
    if (!f.read(v)) return fail("invalid model file (truncated header)");
  const auto [n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx, n_text_state, n_text_head,
              n_text_layer, n_mels, ftype] = hp;
  // The order matters: && stops at the first failure, so the head counts are known to be at least
  // 1 before they divide. An ftype of 1007 is looked up as 7; 1004 is refused, since known_ftype
  // does not list 4.
  const bool sane =
      in_range(n_vocab, 1, 1 << 20) && in_range(n_audio_ctx, 1, 1 << 16) && in_range(n_audio_state, 1, 1 << 14) &&
      in_range(n_audio_head, 1, 1 << 10) && in_range(n_audio_layer, 1, 256) && in_range(n_text_ctx, 1, 1 << 16) &&
      n_text_state == n_audio_state && in_range(n_text_head, 1, 1 << 10) && in_range(n_text_layer, 1, 256) &&
      in_range(n_mels, 1, 512) && ftype >= 0 && n_audio_state % n_audio_head == 0 && n_text_state % n_text_head == 0 &&
      known_ftype(ftype % kQuantVersionFactor);
  if (!sane) return fail("invalid model file (bad hyperparameters)");

  std::int32_t filter_mels = 0, filter_fft = 0;
  if (!f.read(filter_mels) || !f.read(filter_fft)) return fail("invalid model file (truncated mel filters)");
  if (filter_mels != n_mels || filter_fft != kMelBins) return fail("invalid model file (bad mel filters)");
  // For 80 mels, 80 * 201 * 4 skips 64,320 bytes; the cast on the first factor makes the whole
  // product 64 bits wide.
  if (!f.skip(static_cast<std::uint64_t>(filter_mels) * filter_fft * sizeof(float)))
    return fail("invalid model file (truncated mel filters)");

  std::int32_t vocab_entries = 0;
  if (!f.read(vocab_entries) || !in_range(vocab_entries, 0, n_vocab))
    return fail("invalid model file (bad vocabulary)");
  for (std::int32_t i = 0; i < vocab_entries; ++i) {
    std::uint32_t len = 0;
    if (!f.read(len) || len > 4096 || !f.skip(len)) return fail("invalid model file (truncated vocabulary)");
  }

  // With 4 audio and 4 text layers this is 11 + 60 + 96 = 167 tensors.
  const std::size_t expected_tensors =
      11 + 15 * static_cast<std::size_t>(n_audio_layer) + 24 * static_cast<std::size_t>(n_text_layer);
  std::set<std::string> names;
  // No tensor count is read from the file, so records are taken until the last byte is used up;
  // stray bytes at the end are read as a record and fail.
  while (!f.at_end()) {
    std::int32_t n_dims = 0, name_len = 0, ttype = 0;
    if (!f.read(n_dims) || !f.read(name_len) || !f.read(ttype)) return fail("invalid model file (truncated tensor)");
    if (!in_range(n_dims, 1, 4) || !in_range(name_len, 1, 255) || !in_range(ttype, 0, GGML_TYPE_COUNT - 1))
      return fail("invalid model file (bad tensor record)");
    const auto type = static_cast<ggml_type>(ttype);
    const std::int64_t block = ggml_blck_size(type);
    const std::size_t type_size = ggml_type_size(type);
    // Retired ggml types have a block size of 0, which the remainder and the division further down
    // could not take.
    if (block <= 0 || type_size == 0) return fail("invalid model file (bad tensor type)");
    std::uint64_t elements = 1;
    std::int32_t first_dim = 0;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t ne = 0;
      if (!f.read(ne) || !in_range(ne, 1, 1 << 24)) return fail("invalid model file (bad tensor shape)");
      if (d == 0) first_dim = ne;
      elements *= static_cast<std::uint64_t>(ne);
      // Tested after each factor: at most 2^34 times at most 2^24 gives 2^58, which still fits in
      // 64 bits.
      if (elements > (1ULL << 34)) return fail("invalid model file (bad tensor shape)");
    }
    // Quantised types store whole blocks along the first dimension: with blocks of 32, 384 passes
    // and 100 is refused. This also makes the division below exact.
    if (first_dim % block != 0) return fail("invalid model file (bad tensor shape)");
    std::string name;
    if (!f.read_bytes(name, static_cast<std::uint64_t>(name_len))) return fail("invalid model file (truncated tensor)");
    // Refusing repeats makes the size of the set equal the number of records, which the final
    // count relies on.
    if (!names.insert(name).second) return fail("invalid model file (duplicate tensor {})", name);
    if (!f.skip(elements / static_cast<std::uint64_t>(block) * type_size))
      return fail("invalid model file (truncated tensor {})", name);
  }
  if (names.size() != expected_tensors)
    return fail("invalid model file ({} of {} tensors)", names.size(), expected_tensors);
  return {};
}

Result<std::unique_ptr<SpeechEngine>> load_whisper_engine(const std::filesystem::path& model_path,
                                                          const thread_policy::ThreadPolicy& policy) {
  route_library_log();
  if (auto checked = check_whisper_model_file(model_path); !checked) return std::unexpected(checked.error());

  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(model_path.c_str(), params);
  if (!ctx) return fail("whisper.cpp could not load the model file");
  whisper_state* state = whisper_init_state(ctx);
  if (!state) {
    // No engine owns the context yet, so this path has to free it by hand.
    whisper_free(ctx);
    return fail("whisper.cpp could not create the inference state");
  }
  return std::make_unique<WhisperEngine>(ctx, state, model_path, policy.threads);
}

}  // namespace corvale::transcription
