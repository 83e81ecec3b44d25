// quivlets-kws: the wake-word listener. It spots one phrase in the microphone stream with
// pocketsphinx's keyword search (the US English acoustic model and its pronouncing dictionary from
// the model folder) and ends the utterance after a wake with a small energy detector.
//
//   quivlets-kws -models DIR -phrase P [-threshold 1e-25]
// stdin: signed 16-bit little-endian samples, 16 kHz, one channel. fd 3: control lines
// {"cmd":"reset"} and {"cmd":"set_phrase","phrase":P}. stdout: one JSON event per line: "ready",
// "wake" (phrase, at_ms), "speech_end" (reason "silence", "max" or "no_speech"), "phrase", and
// "error" with code "bad_phrase" (a word the dictionary does not know) or "engine".
// The shell runs it inside bubblewrap with an empty environment; it writes nothing but stdout.
#include <pocketsphinx.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr int kRate = 16000;
constexpr int kBlock = 320;           // 20 ms
constexpr double kSpeechRms = 600;    // above this a block counts as speech
constexpr int64_t kQuietEnd = 16000;  // 1 s of quiet after speech ends the utterance
constexpr int64_t kNoSpeech = 4 * kRate;
constexpr int64_t kMaxUtterance = 12 * kRate;

void Say(const json& j) {
  std::string s = j.dump(-1, ' ', false, json::error_handler_t::replace);
  s.push_back('\n');
  (void)!::write(1, s.data(), s.size());
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

class Spotter {
 public:
  Spotter(const std::string& models, std::string threshold) : threshold_(std::move(threshold)) {
    hmm_ = models + "/en-us";
    dict_ = models + "/cmudict-en-us.dict";
  }
  ~Spotter() {
    if (ps_) ps_free(ps_);
  }

  // Loads the model listening for `phrase`; false when the model will not load.
  bool Load(const std::string& phrase) {
    cmd_ln_t* cfg =
        cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm_.c_str(), "-dict", dict_.c_str(), "-keyphrase",
                    phrase.c_str(), "-kws_threshold", threshold_.c_str(), "-logfn", "/dev/null", nullptr);
    if (cfg == nullptr) return false;
    ps_ = ps_init(cfg);
    cmd_ln_free_r(cfg);
    if (ps_ == nullptr) return false;
    return ps_start_utt(ps_) == 0;
  }

  // Every word of the phrase must be in the dictionary.
  bool Known(const std::string& phrase) {
    std::istringstream in(phrase);
    std::string w;
    int n = 0;
    while (in >> w) {
      char* p = ps_lookup_word(ps_, w.c_str());
      if (p == nullptr) return false;
      ++n;
    }
    return n > 0;
  }

  bool SetPhrase(const std::string& phrase) {
    ps_end_utt(ps_);
    const bool ok = ps_set_keyphrase(ps_, "kws", phrase.c_str()) == 0 && ps_set_search(ps_, "kws") == 0;
    Restart();
    return ok;
  }

  void Restart() {
    ps_end_utt(ps_);
    ps_start_utt(ps_);
    utt_start_ = fed_;
  }

  // Feeds samples; the position of a phrase heard, in ms of the stream.
  std::optional<int64_t> Feed(const int16_t* s, size_t n) {
    ps_process_raw(ps_, s, n, FALSE, FALSE);
    fed_ += static_cast<int64_t>(n);
    const char* hyp = ps_get_hyp(ps_, nullptr);
    if (hyp == nullptr || *hyp == 0) return std::nullopt;
    int64_t at = utt_start_ / 16;
    if (ps_seg_t* seg = ps_seg_iter(ps_)) {
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      at += static_cast<int64_t>(sf) * 10;  // 100 frames a second
      ps_seg_free(seg);
    }
    Restart();
    return at;
  }

  int64_t Fed() const { return fed_; }

 private:
  std::string hmm_, dict_, threshold_;
  ps_decoder_t* ps_ = nullptr;
  int64_t fed_ = 0, utt_start_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string models, phrase = "alpha", threshold = "1e-25";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "-models") models = argv[i + 1];
    if (k == "-phrase") phrase = argv[i + 1];
    if (k == "-threshold") threshold = argv[i + 1];
  }
  Spotter sp(models, threshold);
  // The model loads with a word the dictionary surely has; the phrase is then checked word by word,
  // so an unknown phrase is refused in words rather than as a failed start.
  if (models.empty() || !sp.Load("alpha")) {
    Say({{"ev", "error"}, {"code", "engine"}});
    return 1;
  }
  std::string shown = phrase;  // the phrase as the app gave it, for the events
  bool deaf = false;           // no phrase to listen for until a known one comes
  if (!sp.Known(Lower(phrase)) || !sp.SetPhrase(Lower(phrase))) {
    Say({{"ev", "error"}, {"code", "bad_phrase"}});
    deaf = true;
  }
  Say({{"ev", "ready"}});

  int64_t woke_at = -1, speech_at = -1, quiet_from = -1;
  std::vector<int16_t> block(kBlock);
  size_t have = 0;  // bytes of the block read so far
  std::string ctl;
  bool ctl_open = true;
  char buf[4096];
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {3, static_cast<short>(ctl_open ? POLLIN : 0), 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[1].revents != 0) {
      ssize_t n = ::read(3, buf, sizeof buf);
      if (n <= 0) {
        ctl_open = false;
      } else {
        ctl.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = ctl.find('\n')) != std::string::npos; ctl.erase(0, nl + 1)) {
          auto j = json::parse(ctl.substr(0, nl), nullptr, false);
          if (!j.is_object() || !j.contains("cmd") || !j["cmd"].is_string()) continue;
          const std::string cmd = j["cmd"];
          if (cmd == "reset") {
            woke_at = speech_at = quiet_from = -1;
            if (!deaf) sp.Restart();
          } else if (cmd == "set_phrase" && j.contains("phrase") && j["phrase"].is_string()) {
            const std::string want = j["phrase"];
            if (sp.Known(Lower(want)) && sp.SetPhrase(Lower(want))) {
              shown = want;
              deaf = false;
              woke_at = -1;
              Say({{"ev", "phrase"}});
            } else {
              Say({{"ev", "error"}, {"code", "bad_phrase"}});
            }
          }
        }
        if (ctl.size() > 65536) ctl.clear();
      }
    }
    if (p[0].revents == 0) continue;
    ssize_t n = ::read(0, reinterpret_cast<char*>(block.data()) + have, kBlock * 2 - have);
    if (n <= 0) return 0;
    have += static_cast<size_t>(n);
    if (have < kBlock * 2) continue;
    have = 0;
    if (deaf) continue;
    const int64_t pos = sp.Fed();
    if (woke_at < 0) {
      if (auto at = sp.Feed(block.data(), kBlock)) {
        woke_at = sp.Fed();
        speech_at = quiet_from = -1;
        Say({{"ev", "wake"}, {"phrase", shown}, {"at_ms", *at}});
      }
      continue;
    }
    // After a wake: the utterance ends after a second of quiet, at twelve seconds, or when no
    // speech came at all.
    sp.Feed(block.data(), kBlock);
    double sq = 0;
    for (int16_t v : block) sq += static_cast<double>(v) * v;
    const bool speech = std::sqrt(sq / kBlock) > kSpeechRms;
    if (speech) {
      if (speech_at < 0) speech_at = pos;
      quiet_from = -1;
    } else if (quiet_from < 0) {
      quiet_from = pos;
    }
    const char* reason = nullptr;
    if (speech_at >= 0 && quiet_from >= 0 && sp.Fed() - quiet_from >= kQuietEnd) reason = "silence";
    if (speech_at < 0 && sp.Fed() - woke_at >= kNoSpeech) reason = "no_speech";
    if (sp.Fed() - woke_at >= kMaxUtterance) reason = "max";
    if (reason != nullptr) {
      Say({{"ev", "speech_end"}, {"reason", reason}});
      woke_at = -1;  // the app answers with "reset"; until then nothing more is said
    }
  }
}
