// The program's injection step, in a file of its own so that only a program that uses it
// links the injection and vault libraries.
#include "src/common/runtime.hpp"
#include "src/inject/inject.hpp"
#include "src/server/tunnel.hpp"
#include "src/vault/lookup.hpp"

namespace tarnvale::server {

Injector vault_injector(std::shared_ptr<const vault::VaultLookup> vault,
                        asio::thread_pool& blocking) {
  return [vault = std::move(vault), &blocking](
             http::request_header<>& head, core::SecretText* body, inject::InjectPlaces places,
             std::string_view target_host, std::string_view match_url,
             const inject::UsePolicy* policy) {
    // The whole step runs on the blocking pool: its gate exchanges and field openings are
    // blocking jobs, and they follow one another there instead of each waking this
    // connection's worker in between. The request task stays suspended meanwhile.
    return common::run_on_pool(blocking, inject::inject_credentials(head, body, *vault, target_host,
                                                                    match_url, places, policy));
  };
}

}  // namespace tarnvale::server
