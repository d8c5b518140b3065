#include "string_grid.h"

namespace halvarn {

void RegisterStringGrid() {
    if (!StringGrid::isRegistered()) StringGrid::registerGrid();
}

}  // namespace halvarn
