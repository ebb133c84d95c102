// ID-token verification with a cached key set: signature check plus claims.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/support/jwt_signer.hpp"
#include "vexmoor/auth/firebase.hpp"

namespace {

using namespace vexmoor;

// Times ID-token verification without a network. The fixture signs one token with a test RSA key,
// hands the verifier a fetcher that returns the matching key set from memory, and verifies once so
// that the timed loops start after that first use. Both benchmarks share this fixture: one calls
// the verifier directly, the other starts from a bearer header. The token expires an hour after
// the fixture is built, so the runs have to end within that time.
double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Fixture {
  testing::TestRsaKey key{"bench-key"};
  std::shared_ptr<auth::TokenVerifier> verifier;
  std::string token;

  Fixture() {
    auth::TokenVerifier::Options o;
    o.project_id = "bench-project";
    o.jwks_url = "http://127.0.0.1:1/unused";
    std::string jwks = testing::jwks_json(key);
    // Captures the JSON by value, because the verifier outlives this constructor's local string.
    o.fetcher = [jwks](const std::string&) {
      return auth::JwksDocument{200, jwks, "public, max-age=21600"};
    };
    verifier = std::make_shared<auth::TokenVerifier>(o);
    double t = wall_now();
    boost::json::object claims{{"iss", "https://securetoken.google.com/bench-project"},
                               {"aud", "bench-project"},
                               {"auth_time", t - 60},
                               {"user_id", "user-1"},
                               {"sub", "user-1"},
                               {"iat", t},
                               {"exp", t + 3600},
                               {"email", "ada@example.com"},
                               {"name", "Ada"}};
    token = testing::sign_rs256(key, claims);
    verifier->verify(token);  // warm the key cache
  }
};

Fixture& fixture() {
  // A function-local static is built once even when both threads of the two-thread run arrive
  // together.
  static Fixture f;
  return f;
}

void BM_VerifyIdToken(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.verifier->verify(f.token));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifyIdToken)->Threads(1)->Threads(2)->UseRealTime();

void BM_UserFromBearer(benchmark::State& state) {
  Fixture& f = fixture();
  std::string header = "Bearer " + f.token;
  for (auto _ : state) benchmark::DoNotOptimize(auth::user_from_bearer(header, *f.verifier));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UserFromBearer);

}  // namespace

BENCHMARK_MAIN();
