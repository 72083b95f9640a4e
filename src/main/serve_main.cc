// quillo-serve: the same App behind the headless loopback host.
#include "app/api/product_services.h"
#include "main/entry.h"

int main(int argc, char** argv) { return quillo::entry::ServeMain(argc, argv, quillo::app::ProductServices()); }
