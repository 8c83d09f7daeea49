#include "platform/desktop.h"
#include "command/entry.h"
#include "platform/remote/remote_desktop.h"

int main(int argc, char** argv) {
    corvel::answerEvenOnTerminate();
    // The real desktop (AT-SPI, desktop entries) runs in the helper beside this program, started
    // only when a run reaches the desktop.
    static corvel::remote::RemoteDesktop helper(
            [] { return corvel::remote::startHelperProgram(corvel::remote::besideThisProgram("corvel-desktop")); });
    static corvel::Desktop desktop{helper, helper};
    corvel::mainEntry(argc, argv, desktop);
}
