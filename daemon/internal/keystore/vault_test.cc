/*
 * Checks the vault against an in-memory blob and a clock moved by hand, so that load counts and
 * retry times can be tested exactly. The first tests cover round trips, the written text,
 * malformed input, store failures and the sealers' answers. The later ones put a Chain behind the
 * vault, then take a vault from ChooseVault and run a MemoryHolder over it. Most cases build a
 * fresh Rig, since the probe cache lives in the vault and would carry over from one case to the
 * next.
 */
#include "internal/keystore/vault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/keystore/choose.h"
#include "internal/keystore/keystore_test_util.h"

namespace quiv::keystore {
namespace {

using namespace std::chrono_literals;
using testutil::MakeRecord;
using testutil::SameRecord;

// A blob in memory that counts how often it is read.
class CountingBlob final : public Blob {
 public:
  // No value means nothing is stored, which Load reports differently from being unavailable.
  std::optional<std::string> held;
  bool available = true;
  int loads = 0;

  Status Delete() override {
    if (!available) return base::Fail(keys::kErrStoreUnavailable);
    held.reset();
    return {};
  }
  Result<keys::SecureBytes> Load() override {
    // Counted before the checks, so failed loads show up in the number too.
    ++loads;
    if (!available) return base::Fail(keys::kErrStoreUnavailable);
    if (!held) return base::Fail(keys::kErrNothingStored);
    return keys::SecureBytes::From(*held);
  }
  Status Save(std::string_view bytes) override {
    if (!available) return base::Fail(keys::kErrStoreUnavailable);
    held = std::string(bytes);
    return {};
  }
};

// Keeps the blob and clock within a test's reach, so stored bytes can be changed behind the
// vault's back and time moved under it.
struct Rig {
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::shared_ptr<CountingBlob> blob = std::make_shared<CountingBlob>();
  std::shared_ptr<Vault> vault;
  explicit Rig(std::shared_ptr<Sealer> sealer = std::make_shared<Plain>()) {
    Vault::Options o;
    o.sealer = std::move(sealer);
    o.blob = blob;
    o.label = "secret_service";
    // Captures its own shared pointer, so the vault's clock does not depend on the Rig staying
    // alive.
    o.now = [c = clk] { return c->Now(); };
    vault = std::make_shared<Vault>(std::move(o));
  }
};

std::string B64(std::string_view bytes) { return keys::EncodeB64(bytes); }

// `context` goes in as raw JSON, so a caller can pass null, a number or a quoted string.
std::string PayloadJson(const std::string& context) {
  const std::string k = B64(std::string(32, 'k'));
  return R"({"v":1,"private":")" + k + R"(","public":")" + k + R"(","context":)" + context +
         R"(,"health":")" + k + R"(","created":"then"})";
}

// The payload is only base64 encoded, because Plain opens to the same bytes it was given.
std::string EnvelopeJson(const std::string& payload) {
  return R"({"v":1,"atom":7,"kind":"plain","sealed":")" + B64(payload) + R"("})";
}

TEST(Vault, WriteThenReadGivesTheRecordBackAndProbeNeedsNoRead) {
  for (bool with_context : {true, false}) {
    SCOPED_TRACE(with_context);
    Rig rig;
    keys::Record rec = MakeRecord(with_context);
    ASSERT_TRUE(rig.vault->Write(42, rec));
    // Write itself filled the cache, so the probe that follows needs no load.
    EXPECT_EQ(rig.blob->loads, 0);
    auto probe = rig.vault->Probe();
    EXPECT_TRUE(probe.found);
    EXPECT_EQ(probe.atom, 42);
    EXPECT_EQ(rig.blob->loads, 0);

    auto read = rig.vault->Read();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->atom, 42);
    EXPECT_TRUE(SameRecord(read->record, rec));
    EXPECT_THAT(*rig.blob->held, ::testing::StartsWith(R"({"v":1,"atom":42,"kind":"plain","sealed":")"));

    ASSERT_TRUE(rig.vault->Erase());
    probe = rig.vault->Probe();
    EXPECT_FALSE(probe.found);
    EXPECT_EQ(probe.atom, 0);
    // The one load is Read's. Erase recorded the empty answer, so the probe after it did not go to
    // the blob.
    EXPECT_EQ(rig.blob->loads, 1);
    EXPECT_TRUE(rig.vault->Read().error().Is(keys::kErrNothingStored));
  }
}

TEST(Vault, TheEnvelopeAndPayloadAreWrittenExactly) {
  keys::Record rec = MakeRecord(false);
  auto payload = EncodePayload(rec);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->view(), R"({"v":1,"private":")" + B64(rec.private_key.view()) + R"(","public":")" +
                                 B64(rec.public_key.view()) + R"(","context":null,"health":")" +
                                 B64(rec.health_key.view()) + R"(","created":"2025-06-01T00:00:00Z"})");
  // "ab" encodes to YWI=, and params appears as raw JSON between kind and sealed.
  EXPECT_EQ(EncodeEnvelope(3, "enclave", R"({"presence":true})", "ab").view(),
            R"({"v":1,"atom":3,"kind":"enclave","params":{"presence":true},"sealed":"YWI="})");
  keys::Record bad = MakeRecord();
  // A context key of 16 bytes fails the size check in EncodePayload, so Write stops before the
  // blob is touched.
  bad.context_key = keys::SecureBytes::From(std::string(16, 'c'));
  EXPECT_TRUE(EncodePayload(bad).error().Is(keys::kErrMalformed));
  Rig rig;
  EXPECT_TRUE(rig.vault->Write(1, bad).error().Is(keys::kErrMalformed));
  EXPECT_FALSE(rig.blob->held);
}

TEST(Vault, HostileEnvelopesAndPayloadsAreNeverOpened) {
  // The well-formed payload that most cases start from; each then breaks a single rule, so a
  // refusal points to that rule.
  const std::string good = PayloadJson("null");
  struct Case {
    const char* name;
    std::string stored;
  };
  // The order matters: the probe loop below picks entries 1 to 9 by index, so add new cases after
  // those. Some details are easy to miss. The atom past 64 bits is ten times the largest int64_t.
  // YWJ= has the right length but non-zero spare bits in its last character. The too large case is
  // a good envelope followed by 65536 spaces, and so fails on size alone. The payload of v 2 is
  // `good` with its first six characters, {"v":1, replaced.
  const std::vector<Case> cases = {
      {"not JSON", "not json"},
      {"v 2", R"({"v":2,"atom":7,"kind":"plain","sealed":")" + B64(good) + R"("})"},
      {"v 1.0", R"({"v":1.0,"atom":7,"kind":"plain","sealed":")" + B64(good) + R"("})"},
      {"atom 0", R"({"v":1,"atom":0,"kind":"plain","sealed":")" + B64(good) + R"("})"},
      {"atom -3", R"({"v":1,"atom":-3,"kind":"plain","sealed":")" + B64(good) + R"("})"},
      {"atom as text", R"({"v":1,"atom":"7","kind":"plain","sealed":")" + B64(good) + R"("})"},
      {"atom past 64 bits",
       R"({"v":1,"atom":92233720368547758070,"kind":"plain","sealed":")" + B64(good) + R"("})"},
      {"empty kind", R"({"v":1,"atom":7,"kind":"","sealed":")" + B64(good) + R"("})"},
      {"no kind", R"({"v":1,"atom":7,"sealed":")" + B64(good) + R"("})"},
      {"empty sealed", R"({"v":1,"atom":7,"kind":"plain","sealed":""})"},
      {"sealed not strict base64", R"({"v":1,"atom":7,"kind":"plain","sealed":"YWI"})"},
      {"sealed with a loose tail", R"({"v":1,"atom":7,"kind":"plain","sealed":"YWJ="})"},
      {"a second value after it", EnvelopeJson(good) + "{}"},
      {"a stray brace after it", EnvelopeJson(good) + "}"},
      {"an array", "[1,2]"},
      {"too large", EnvelopeJson(good) + std::string(kMaxEnvelope, ' ')},
      {"payload not JSON", EnvelopeJson("garbage")},
      {"payload v 2", EnvelopeJson(R"({"v":2)" + good.substr(6))},
      {"payload context of 16 bytes", EnvelopeJson(PayloadJson('"' + B64(std::string(16, 'c')) + '"'))},
      {"payload context a number", EnvelopeJson(PayloadJson("5"))},
      {"payload private of 31 bytes", EnvelopeJson(R"({"v":1,"private":")" + B64(std::string(31, 'k')) +
                                                   good.substr(good.find("\",\"public")))},
      {"payload without health",
       EnvelopeJson(R"({"v":1,"private":")" + B64(std::string(32, 'k')) + R"(","public":")" +
                    B64(std::string(32, 'k')) + R"(","context":null})")},
      {"payload created a number",
       EnvelopeJson(good.substr(0, good.find("\"created\"")) + R"("created":5})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new vault for each case, with no cached answer from the last one.
    Rig rig;
    rig.blob->held = c.stored;
    auto read = rig.vault->Read();
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Is(keys::kErrGateRefused)) << read.error();
  }
  // Envelopes that break their own rules are also not counted as stored keys; the probe waits 5 s
  // before it reads again, and Ready says the store is unavailable meanwhile.
  for (size_t i = 1; i <= 9; ++i) {
    SCOPED_TRACE(cases[i].name);
    Rig rig;
    rig.blob->held = cases[i].stored;
    EXPECT_FALSE(rig.vault->Probe().found);
    EXPECT_FALSE(rig.vault->Probe().found);
    // The second probe was answered from the recorded failure, without a load.
    EXPECT_EQ(rig.blob->loads, 1);
    EXPECT_TRUE(rig.vault->Ready().error().Is(keys::kErrStoreUnavailable));
    // One millisecond short of kProbeRetry: still no new load.
    rig.clk->Advance(4999ms);
    EXPECT_FALSE(rig.vault->Probe().found);
    EXPECT_EQ(rig.blob->loads, 1);
    // Now exactly 5 s have passed. The limit is exclusive, so Ready recovers first, and the next
    // probe loads and fails afresh.
    rig.clk->Advance(1ms);
    EXPECT_TRUE(rig.vault->Ready());
    EXPECT_FALSE(rig.vault->Probe().found);
    EXPECT_EQ(rig.blob->loads, 2);
  }
}

TEST(Vault, PayloadContextNullOrAbsentGivesNoContextKey) {
  // The first payload has a null context; the second leaves the member out. It has no created
  // either, which is allowed and reads as empty.
  for (const std::string& stored :
       {EnvelopeJson(PayloadJson("null")),
        EnvelopeJson(R"({"v":1,"private":")" + B64(std::string(32, 'k')) + R"(","public":")" +
                     B64(std::string(32, 'k')) + R"(","health":")" + B64(std::string(32, 'h')) + R"("})")}) {
    Rig rig;
    rig.blob->held = stored;
    auto read = rig.vault->Read();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->atom, 7);
    EXPECT_FALSE(read->record.context_key.has_value());
  }
}

TEST(Vault, AStoreThatFailsIsNotNothingStored) {
  Rig rig;
  rig.blob->available = false;
  // No probe has failed yet, so Ready has nothing to report even though the blob is down.
  EXPECT_TRUE(rig.vault->Ready());
  EXPECT_FALSE(rig.vault->Probe().found);
  EXPECT_TRUE(rig.vault->Ready().error().Is(keys::kErrStoreUnavailable));
  EXPECT_TRUE(rig.vault->Read().error().Is(keys::kErrStoreUnavailable));
  // Plain seals the record without trouble; the error comes from Save.
  EXPECT_TRUE(rig.vault->Write(1, MakeRecord()).error().Is(keys::kErrStoreUnavailable));
  EXPECT_TRUE(rig.vault->Erase().error().Is(keys::kErrStoreUnavailable));
  rig.blob->available = true;
  // Long enough for the failure recorded by the probe to lapse; the failed Read, Write and Erase
  // did not renew it.
  rig.clk->Advance(5s);
  EXPECT_TRUE(rig.vault->Ready());
  EXPECT_FALSE(rig.vault->Probe().found);
  // Nothing stored is a known answer: Probe does not read again.
  EXPECT_FALSE(rig.vault->Probe().found);
  // One load by the failed probe, one by the failed Read and one by the probe after recovery. The
  // last probe used the cached empty answer.
  EXPECT_EQ(rig.blob->loads, 3);
}

TEST(Vault, SealersAnswerPersonPrimeAndReady) {
  Rig plain;
  EXPECT_FALSE(plain.vault->NeedsPerson());
  // Plain takes no passphrase, so even one of good length is refused.
  EXPECT_TRUE(plain.vault->Prime("long enough passphrase").error().Is(keys::kErrMalformed));
  EXPECT_EQ(plain.vault->Store(), "secret_service");
  EXPECT_EQ(plain.vault->Attention(), "");

  auto pass = std::make_shared<Passphrase>();
  Rig rig(pass);
  // Passphrase does not override NeedsPerson, so the vault falls back to true.
  EXPECT_TRUE(rig.vault->NeedsPerson());
  EXPECT_TRUE(rig.vault->Ready().error().Is(keys::kErrNeedsPassphrase));
  EXPECT_TRUE(rig.vault->Prime("short").error().Is(keys::kErrMalformed));
  EXPECT_FALSE(pass->Primed());
  // Exactly eight bytes, the shortest that is accepted.
  ASSERT_TRUE(rig.vault->Prime("eight ch"));
  EXPECT_TRUE(pass->Primed());
  EXPECT_TRUE(rig.vault->Ready());
  // Being primed makes the vault ready, but Seal still answers that it is not available, and Write
  // passes that error on.
  EXPECT_TRUE(rig.vault->Write(1, MakeRecord()).error().Is(keys::kErrNotAvailableYet));
}

TEST(Vault, AnEnvelopeOfAnotherKindIsRefused) {
  Rig rig;
  // The envelope is well-formed, but this Rig seals with Plain, so Read stops at the kind and
  // never opens the two sealed bytes.
  rig.blob->held = R"({"v":1,"atom":7,"kind":"enclave","params":{"presence":true},"sealed":"YWI="})";
  EXPECT_TRUE(rig.vault->Read().error().Is(keys::kErrOtherStoreKind));
  // It is still a stored key: the probe finds it, so the user is told rather than shown "empty".
  auto probe = rig.vault->Probe();
  EXPECT_TRUE(probe.found);
  EXPECT_EQ(probe.atom, 7);
}

TEST(Vault, StoreAndAttentionFollowTheChain) {
  const std::string path = testutil::TempDir("vault-chain") + "/key.file";
  auto clk = std::make_shared<clock::ManualClock>();
  auto keyring = std::make_shared<secrets::MemoryStore>();
  auto chain = std::make_shared<Chain>(std::make_shared<SecretBlob>(keyring),
                                       std::make_shared<FileBlob>(path), Chain::Options{clk, {}});
  Vault::Options o;
  o.sealer = std::make_shared<Plain>();
  o.blob = chain;
  o.label = "keychain";
  o.now = [clk] { return clk->Now(); };
  Vault vault(std::move(o));
  // With the keyring away, the write is expected to succeed through the chain's file, and Store
  // and Attention to say so.
  keyring->SetAvailable(false);
  ASSERT_TRUE(vault.Write(5, MakeRecord()));
  EXPECT_EQ(vault.Store(), "file_0600");
  EXPECT_EQ(vault.Attention(), "keychain_locked");
  keyring->SetAvailable(true);
  // After this wait a read is enough to bring the key back to the keyring: the file must be gone
  // and one item held, so no second copy remains.
  clk->Advance(60s);
  ASSERT_TRUE(vault.Read());
  EXPECT_EQ(vault.Store(), "keychain");
  EXPECT_EQ(vault.Attention(), "");
  EXPECT_FALSE(testutil::Exists(path));
  EXPECT_EQ(keyring->Size(), 1u);
}

// ---- The choice and the holder over it --------------------------------------------------------------

TEST(ChooseVault, WithoutAHelperTheKeyringWithNothingInAFile) {
  const std::string dir = testutil::TempDir("choose");
  auto keyring = std::make_shared<secrets::MemoryStore>();
  auto clk = std::make_shared<clock::ManualClock>();
  auto executor = std::make_shared<clock::PoolExecutor>();
  ChooseOptions o;
  o.config_dir = dir;
  o.service = "com.quivlets.node.test";
  o.clock = clk;
  o.executor = executor;
  o.keyring = keyring;
  Choice choice = ChooseVault(o);
  // This vault has no fallback file, so Store and Label agree here and Store must not change
  // later.
  EXPECT_EQ(choice.vault->Store(), "secret_service");
  EXPECT_EQ(choice.vault->Label(), "secret_service");
  EXPECT_EQ(choice.why, "Secret Service login collection with a 4 s bound (no key-wrap helper)");
  EXPECT_FALSE(choice.vault->NeedsPerson());

  keys::MemoryHolder holder(choice.vault, keys::MemoryHolderOptions{150ms, {}, executor});
  keys::Record rec = MakeRecord();
  ASSERT_TRUE(holder.Install(9, rec));
  EXPECT_EQ(keyring->Size(), 1u);
  holder.Lock();
  // The keyring is reachable, so the key just installed can be loaded again after the lock.
  ASSERT_TRUE(holder.Unlock());
  EXPECT_EQ(holder.State(), keys::State::kUnlocked);

  // A locked keyring: the key stays out of any file, the attention word says why, unlock fails
  // retryably and a new install is refused.
  keyring->SetAvailable(false);
  // Locking first means the next unlock has to go back to the store, where it meets the
  // unavailable keyring.
  holder.Lock();
  auto unlock = holder.Unlock();
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(unlock.error().Is(keys::kErrStoreUnavailable));
  EXPECT_EQ(choice.vault->Attention(), "keychain_locked");
  EXPECT_TRUE(holder.Install(9, MakeRecord()).error().Is(keys::kErrStoreUnavailable));
  // ls -A also lists hidden files, and Shell merges in standard error, so an empty result shows
  // both that the command worked and that the folder holds nothing.
  EXPECT_EQ(testutil::Shell("ls -A " + testutil::ShellQuote(dir)), "");
  EXPECT_EQ(choice.vault->Store(), "secret_service");
  executor->Drain();
}

}  // namespace
}  // namespace quiv::keystore
