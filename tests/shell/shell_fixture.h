// The client's tests run on a Site with the client's own state reset around them.
#pragma once

#include "shell/wmainstd.h"
#include "tests/shell/site_fixture.h"
#include "tmshare/clientstate.h"

namespace corvane::testing {

class ShellSite : public Site {
  public:
    explicit ShellSite(std::string_view version = "95", std::string_view boxAnswer = "")
        : Site(version, boxAnswer) {
        Reset();
    }
    ~ShellSite() { Reset(); }

    // One message box as the recorder writes it.
    static std::string Box(std::string_view caption, std::string_view icon,
                           std::string_view buttons, std::string_view text) {
        return "Caption: " + std::string(caption) + "\nIcon: " + std::string(icon) +
               "\nButtons: " + std::string(buttons) + "\nText: " + std::string(text) + "\n\n";
    }

  private:
    static void Reset() {
        shell::CleanUpClient();
        shell::Shell() = shell::ShellState{};
        Client() = ClientState{};
    }
};

}  // namespace corvane::testing
