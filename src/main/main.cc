// quillo: the desktop program. It reads no arguments and no environment of its own.
#include "app/api/product_services.h"
#include "main/desktop.h"

int main() { return quillo::entry::DesktopMain(quillo::app::ProductServices()); }
