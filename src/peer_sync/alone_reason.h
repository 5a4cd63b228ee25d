#pragma once
// Why this device is alone, in words for the sync status ("alone" with a "reason"): what the sync service
// saw of the organisation's devices on the network, and what keeps other devices from this one.
//
//   peer_sync::AloneFacts facts;
//   facts.refused = {peer_sync::NotAdmitted::NoKey, "192.168.1.9:47321"};
//   state.status->set(records::SyncAlone{node_id, peer_sync::alone_reason(facts)});
#include <optional>
#include <string>

namespace zembra::peer_sync {

// What kept an announced device of the organisation out of the peer set.
enum class NotAdmitted {
  NoKey,         // it did not prove the organisation's key (or relayed another host's connection)
  OtherNode,     // another node of the organisation answered at its address
  NoAnswer,      // nothing answered at its address in time
  NoLanAddress,  // it announced only addresses this device does not contact
};

struct AloneFacts {
  struct Refusal {
    NotAdmitted why = NotAdmitted::NoKey;
    std::string where;  // "host:port", or the addresses announced
  };
  std::optional<Refusal> refused;             // the latest device of the organisation not admitted
  bool peers_left = false;                    // peers were connected in this run and all have left
  bool other_organisations = false;           // devices announcing another organisation were seen
  std::optional<std::string> announce_error;  // this device's record could not be announced
  std::optional<std::string> listener_problem;  // the sync port could not be opened (a whole sentence)
  bool search_ended = false;                  // the browse for other devices has ended
};

// One or more sentences: the main cause first (the latest refusal, else the peers that left, else what
// was heard), then what keeps other devices from reaching this one.
std::string alone_reason(const AloneFacts& facts);

}  // namespace zembra::peer_sync
