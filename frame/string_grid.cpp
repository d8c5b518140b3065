#include "string_grid.h"

namespace halvarn {

namespace {

/// Unregisters the type when the library that registered it goes away. Made inside
/// RegisterStringGrid, after OpenVDB's registry exists, so it is also destroyed before the
/// registry at process exit.
struct StringGridRegistration {
    ~StringGridRegistration() {
        if (StringGrid::isRegistered()) StringGrid::unregisterGrid();
    }
};

}  // namespace

void RegisterStringGrid() {
    if (StringGrid::isRegistered()) return;  // by an earlier load, or by the host itself
    StringGrid::registerGrid();
    static StringGridRegistration registration;
}

}  // namespace halvarn
