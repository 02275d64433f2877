// StockHubService: the central replication server.

#include "central/StockHubService.h"

int main(int argc, char** argv) { return StockHubServiceMain(argc, argv); }
