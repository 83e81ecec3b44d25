// quivlets-stt: the daemon's speech child. It speaks frames on its standard input and output (hello
// first, one answer per request, exit on Q or at the end of input), reads a model archive itself into
// a fresh folder under its one writable folder, and recognises 16 kHz mono samples with pocketsphinx.
//
//   quivlets-stt --work DIR
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include "archive.h"
#include "frames.h"

namespace {

using quiv::sttframes::Got;

// One open model: the decoder, the settings it was built from and the unpacked folder. Free can
// run on any mix of the three, even on none, so Open calls it on each failure once the folder is
// made, and main calls it at the end.
struct Decoder {
  ps_decoder_t* ps = nullptr;
  cmd_ln_t* config = nullptr;
  std::string dir;
  void Free() {
    // The decoder goes before its settings, and both go before the folder their files came from.
    if (ps) ps_free(ps);
    if (config) cmd_ln_free_r(config);
    ps = nullptr;
    config = nullptr;
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    dir.clear();
  }
};

bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens the archive: "" and the decoder ready, or what went wrong.
std::string Open(const std::string& work, const std::string& archive, Decoder* d) {
  // The old model goes first, so a failed Open leaves none, and a later T request gets "no model
  // is open".
  d->Free();
  std::string tmpl = work + "/model-XXXXXX";
  // mkdtemp writes the real name over the six X in tmpl itself; dir is set only after that, so
  // Free removes only a folder made here.
  if (!::mkdtemp(tmpl.data())) return "the model folder cannot be made";
  d->dir = tmpl;
  if (std::string err = quiv::sttarchive::UnpackFile(archive, d->dir); !err.empty()) {
    d->Free();
    return err;
  }
  const std::string hmm = d->dir + "/en-us";
  std::string dict, lm_flag, lm;
  // The grammar wins when the archive holds both pairs; half a pair does not count.
  if (Exists(d->dir + "/fixtures.jsgf") && Exists(d->dir + "/fixtures.dict")) {
    dict = d->dir + "/fixtures.dict";
    lm_flag = "-jsgf";
    lm = d->dir + "/fixtures.jsgf";
  } else if (Exists(d->dir + "/en-us.lm.bin") && Exists(d->dir + "/cmudict-en-us.dict")) {
    dict = d->dir + "/cmudict-en-us.dict";
    lm_flag = "-lm";
    lm = d->dir + "/en-us.lm.bin";
  } else {
    d->Free();
    return "archive: it holds neither a grammar nor a language model with its dictionary";
  }
  if (!Exists(hmm + "/mdef")) {
    d->Free();
    return "archive: it holds no acoustic model";
  }
  // TRUE makes unknown settings an error, and the closing nullptr ends the variable argument list.
  d->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-dict", dict.c_str(),
                          lm_flag.c_str(), lm.c_str(), "-samprate", "16000", "-logfn", "/dev/null", nullptr);
  if (!d->config) {
    d->Free();
    return "the recogniser's settings were refused";
  }
  d->ps = ps_init(d->config);
  if (!d->ps) {
    d->Free();
    return "the recogniser did not start over this model";
  }
  return "";
}

std::string Transcribe(Decoder* d, const std::string& pcm, std::string* err) {
  if (!d->ps) {
    *err = "no model is open";
    return "";
  }
  // An odd last byte is dropped: 5 bytes give 2 samples.
  std::size_t n = pcm.size() / 2;
  std::basic_string<int16> samples(n, 0);
  // Samples arrive low byte first: 34 12 becomes 0x1234, and FF FF becomes -1. The unsigned casts
  // keep the sign of the low byte from spilling into the high one.
  for (std::size_t i = 0; i < n; ++i)
    samples[i] = static_cast<int16>(static_cast<unsigned char>(pcm[2 * i]) |
                                    (static_cast<unsigned char>(pcm[2 * i + 1]) << 8));
  if (ps_start_utt(d->ps) < 0 || ps_process_raw(d->ps, samples.data(), n, FALSE, TRUE) < 0 ||
      ps_end_utt(d->ps) < 0) {
    *err = "the recogniser failed";
    return "";
  }
  int32 score = 0;
  const char* hyp = ps_get_hyp(d->ps, &score);
  // No hypothesis is not an error: the answer is then a K frame with empty text.
  return hyp ? std::string(hyp) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string work;
  // The last --work wins, and one with no value after it is ignored.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--work") == 0) work = argv[i + 1];
  if (work.empty()) {
    std::fprintf(stderr, "usage: quivlets-stt --work DIR\n");
    return 2;
  }
  // The recogniser's own messages go nowhere: only frames leave on standard output.
  err_set_logfp(nullptr);
  if (!quiv::sttframes::Write(1, 'H', "quivlets-stt/1")) return 1;
  Decoder d;
  for (;;) {
    char kind = 0;
    std::string payload;
    Got got = quiv::sttframes::Read(0, &kind, &payload);
    // A cut frame, the end of input and Q all leave the loop without an answer, and the child
    // still exits with 0.
    if (got != Got::kFrame || kind == 'Q') break;
    bool ok = true;
    if (kind == 'O') {
      std::string err = Open(work, payload, &d);
      ok = err.empty() ? quiv::sttframes::Write(1, 'K', "") : quiv::sttframes::Write(1, 'E', err);
    } else if (kind == 'T') {
      std::string err;
      std::string text = Transcribe(&d, payload, &err);
      ok = err.empty() ? quiv::sttframes::Write(1, 'K', text) : quiv::sttframes::Write(1, 'E', err);
    } else {
      ok = quiv::sttframes::Write(1, 'E', "unknown request");
    }
    if (!ok) break;
  }
  d.Free();
  return 0;
}
