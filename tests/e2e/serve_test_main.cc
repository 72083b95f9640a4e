// quillo-serve with the tests' EchoAPI bound after the product's services.
#include "app/api/product_services.h"
#include "app/api/test_services.h"
#include "app/echo_api.h"
#include "main/entry.h"

int main(int argc, char** argv) {
  auto services = quillo::app::ProductServices();
  for (auto& e : quillo::app::EchoServices()) services.push_back(std::move(e));
  return quillo::entry::ServeMain(argc, argv, std::move(services));
}
