// A private Samba server for the backend's and the end-to-end tests (test::SmbdServer): prints one line
// "SMBD {json}" once it listens, with its port, the password share and the guest share and their folders
// (files written there are served at once), then serves until its standard input closes or it gets
// SIGTERM or SIGINT, and ends the server it started. Exit 1 when the server does not start.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/smbd_server.h"

int main() {
  // The signals are taken by sigwait below; the server's children get an empty mask of their own.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  zembra::test::SmbdServer smbd;
  if (!smbd.running()) {
    std::fprintf(stderr, "the test SMB server did not start\n");
    return 1;
  }
  nlohmann::json ready = {{"port", smbd.port()},
                          {"share", smbd.share()},
                          {"shareDir", smbd.share_dir().string()},
                          {"user", smbd.user()},
                          {"password", smbd.password()},
                          {"guestShare", zembra::test::SmbdServer::kGuestShare},
                          {"guestDir", smbd.guest_dir().string()}};
  std::cout << "SMBD " << ready.dump() << std::endl;

  std::thread watcher([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  watcher.detach();
  int signal = 0;
  sigwait(&ending, &signal);
  smbd.stop();
  return 0;
}
