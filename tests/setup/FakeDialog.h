/*
 * Records every call the setup procedures make on the dialog in the events list, in call order.
 * Each kind of call also goes to its own list: messages, errors, sleeps or launches. The test sets
 * edit box texts through texts and later reads events through the Events prefix filter to check
 * ordering. runCommands decides whether Launch really runs the command, and sleepScale decides how
 * much real time each pause takes. With both at their defaults, nothing is run and no time passes.
 */
#pragma once
// A stand-in for the setup dialog: edit box texts set by the test, everything the
// procedures do to the dialog recorded in order.

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "setup/SetupDialog.h"

namespace setup_test {

class FakeDialog : public setup::SetupDialog {
public:
    FakeDialog() {
        // Every box that EditBoxes names starts as an empty string, so copying a fresh
        // FakeDialog's texts clears all the boxes at once.
        for (const char* name : {"edtMatriz", "edtFilial2", "edtFilial3", "edtFilial4", "edtFilial5", "edtFilial6",
                                 "edtFilial7", "edtFilial8", "edtFilial9", "edtFilial10", "edtIPServidor"})
            texts[name] = "";
        captions["lbTitulo"] = "Integração de Estoque Norva";
        captions["lbCNPJLocal"] = "CNPJ deste Servidor= ";
        captions["lbIPLocal"] = "IP deste Servidor=";
    }

    std::string Text(std::string_view control) const override {
        auto it = texts.find(std::string(control));
        // An unknown control reads as empty without inserting a key, which keeps the method const.
        return it == texts.end() ? "" : it->second;
    }
    std::vector<std::string> EditBoxes() const override {
        return {"edtMatriz", "edtFilial2", "edtFilial3", "edtFilial4", "edtFilial5", "edtFilial6",
                "edtFilial7", "edtFilial8", "edtFilial9", "edtFilial10", "edtIPServidor"};
    }
    void SetCaption(std::string_view control, const std::string& caption) override {
        captions[std::string(control)] = caption;
        events.push_back("caption " + std::string(control) + ": " + caption);
    }
    void ShowMessage(const std::string& text) override {
        messages.push_back(text);
        events.push_back("message: " + text);
    }
    void ShowError(const std::string& text) override {
        errors.push_back(text);
        events.push_back("error: " + text);
    }
    void ProcessMessages() override { events.push_back("process"); }
    void Sleep(int milliseconds) override {
        sleeps.push_back(milliseconds);
        events.push_back("sleep " + std::to_string(milliseconds));
        // With sleepScale 0.25, a 1000 ms pause really sleeps 250 ms; at 0 the pause is only
        // recorded.
        if (sleepScale > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(milliseconds * sleepScale)));
    }
    void Launch(const setup::ShellCommand& command) override {
        launches.push_back(command);
        events.push_back("launch " + command.file + " " + command.parameters);
        if (runCommands) setup::ShellExecute(command);
    }
    void SetBusy(bool busy) override {
        busyNow = busy;
        events.push_back(busy ? "busy" : "idle");
    }
    void Close() override {
        closed = true;
        events.push_back("close");
    }

    // Only the events that start with prefix.
    std::vector<std::string> Events(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.rfind(prefix, 0) == 0) out.push_back(e);
        return out;
    }

    std::map<std::string, std::string> texts;
    std::map<std::string, std::string> captions;
    std::vector<std::string> events, messages, errors;
    std::vector<int> sleeps;
    std::vector<setup::ShellCommand> launches;
    bool runCommands = false;  // launch for real (the service programs and net)
    double sleepScale = 0;     // share of each pause actually slept
    bool busyNow = false;
    bool closed = false;
};

}  // namespace setup_test
