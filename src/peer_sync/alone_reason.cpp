/*
 * Builds the status text that explains why this device has no peers. One main cause is chosen by
 * priority: a refusal, then departed peers, then foreign organisations, then a general hint.
 * Independent local problems are appended after it, so several can appear together. The function
 * reads only the facts passed in and keeps no state.
 */
#include "peer_sync/alone_reason.h"

#include <fmt/format.h>

namespace zembra::peer_sync {

std::string alone_reason(const AloneFacts& facts) {
  std::string out;
  if (facts.refused) {
    const std::string& where = facts.refused->where;
    // There is no default branch, so a new NotAdmitted value needs its own case, or the main
    // sentence stays empty.
    switch (facts.refused->why) {
      case NotAdmitted::NoKey:
        out = fmt::format("A device at {} announced itself for this organisation but did not prove that it holds "
                          "the organisation's key, so it was not admitted.", where);
        break;
      case NotAdmitted::OtherNode:
        out = fmt::format("A device at {} announced itself for this organisation but answered as another device, "
                          "so it was not admitted.", where);
        break;
      case NotAdmitted::NoAnswer:
        out = fmt::format("A device of this organisation announced at {} did not answer (it may still be starting, "
                          "or a firewall blocks its sync port).", where);
        break;
      case NotAdmitted::NoLanAddress:
        // With no address to show, a separate wording avoids printing empty parentheses.
        out = where.empty() ? std::string("A device of this organisation announced itself without an address, so it "
                                          "cannot be reached.")
                            : fmt::format("A device of this organisation announced only addresses outside the local "
                                          "network ({}); this device does not contact those.", where);
        break;
    }
  } else if (facts.peers_left) {
    out = "The devices of this organisation that were connected have left the network.";
  } else if (facts.other_organisations) {
    out = "No device of this organisation has answered on the local network yet. Other devices are on this "
          "network, but they hold another organisation id: to join them, set the same organisation id on each "
          "device (config_set org_id).";
  } else {
    out = "No device of this organisation has answered on the local network yet. Devices sync when each holds "
          "the same organisation id (config_set org_id) and they share this network.";
  }
  // Each appended part brings its own leading space; listener_problem is already a full sentence
  // and is added unchanged. With peers_left and search_ended set, the text is the departure
  // sentence followed by the stopped-search one.
  if (facts.listener_problem) out += " " + *facts.listener_problem;
  if (facts.announce_error)
    out += fmt::format(" Other devices cannot find this one: announcing it on the network failed ({}).",
                       *facts.announce_error);
  if (facts.search_ended)
    out += " The search for other devices has stopped; it starts again when the vault is next unlocked.";
  return out;
}

}  // namespace zembra::peer_sync
