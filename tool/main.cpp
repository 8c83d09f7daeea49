#include "atspi_ax.h"
#include "desktop.h"
#include "entry.h"
#include "gio_workspace.h"

int main(int argc, char** argv) {
    // The real desktop: AT-SPI for accessibility, desktop entries for the apps.
    static corvel::atspi::AtspiAx ax;
    static corvel::gio::GioWorkspace workspace;
    static corvel::Desktop desktop{ax, workspace};
    corvel::useDesktop(desktop);
    corvel::mainEntry(argc, argv);
}
