#include "desktop.h"
#include "entry.h"

int main(int argc, char** argv) {
    // No real desktop backend yet: the desktop actions find no trust and no app.
    static corvel::UnavailableDesktop desktop;
    corvel::useDesktop(desktop.desktop);
    corvel::mainEntry(argc, argv);
}
