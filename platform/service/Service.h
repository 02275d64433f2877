#pragma once
// The service layer: what a service program is built from.
//
// A service program has one module class derived from TService, a unit-level control
// handler, and a main routine that creates the module before it runs the application (so
// that whatever the module sets up in its constructor, such as a listening socket, exists in
// every run, "/install" and "/uninstall" included):
//
//   // UMyService.h
//   class TMyService : public svc::TService {
//   public:
//       TMyService();
//       svc::TServiceController GetServiceController() override;
//       svc::TTimer Timer1;   // ticks in the main thread
//   };
//   extern TMyService* MyService;
//
//   // UMyService.cpp
//   TMyService* MyService = nullptr;
//   static void ServiceController(uint32_t CtrlCode) { MyService->Controller(CtrlCode); }
//   svc::TServiceController TMyService::GetServiceController() { return ServiceController; }
//   TMyService::TMyService() {
//       Name = "MyService";
//       DisplayName = "My service";
//       Timer1.SetInterval(10000);
//       Timer1.OnTimer = [this](svc::TTimer*) { /* the cycle, in the main thread */ };
//       OnStart = [this](svc::TService*, bool& Started) { /* service thread */ };
//       OnExecute = [this](svc::TService*) {
//           Timer1.SetEnabled(true);   // carried out by the main thread, awaited here
//           while (!ServiceThread()->Terminated()) ServiceThread()->ProcessRequests(true);
//           Timer1.SetEnabled(false);  // after a tick in progress has ended
//       };
//   }
//
//   // main.cpp
//   int main(int argc, char** argv) {
//       svc::SetProcessArgs(argc, argv);
//       auto& app = svc::Application();
//       app.DelayInitialize = false;   // e.g. from a setting
//       if (!app.DelayInitialize || app.Installing()) app.Initialize();
//       app.CreateForm(MyService);
//       return app.Run();
//   }
//
// Then "MyProgram /install" registers it, "net start MyService" runs it, "net stop
// MyService" stops it, "MyProgram /uninstall" removes it. tests/service/TestService.cpp is
// a complete one.

#include "platform/service/CommandLine.h"
#include "platform/service/EventLog.h"
#include "platform/service/MessageLoop.h"
#include "platform/service/Registry.h"
#include "platform/service/ServiceTypes.h"
#include "platform/service/SystemError.h"
#include "platform/service/TService.h"
#include "platform/service/TServiceApplication.h"
#include "platform/service/TTimer.h"
