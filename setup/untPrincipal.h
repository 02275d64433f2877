/*
 * Declares TForm1, which is both a QWidget and the SetupDialog that TForm1Procedures works
 * through. Its control pointers are children created in the constructor and owned by the form as
 * their Qt parent. It owns its procedures object, and the handlers, the key handler and the first
 * show lead into that object. Message boxes can be redirected through MessageBoxHook.
 */
#pragma once
// The setup dialog: TForm1 with its controls; its handlers run TForm1Procedures.

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "setup/SetupDialog.h"
#include "setup/TForm1Procedures.h"

// Declared only, since the header stores only pointers to these.
class QLabel;
class QLineEdit;
class QPushButton;

class TForm1 : public QWidget, public setup::SetupDialog {
    Q_OBJECT

public:
    explicit TForm1(const std::string& programFolder, QWidget* parent = nullptr);
    ~TForm1() override;

    void FormShow();
    // Enter moves the focus on like Tab and types nothing; Key is a character code.
    void edtMatrizKeyPress(QObject* Sender, char16_t& Key);
    void btnTesteConnMatrizClick();
    void btnConfigurarClick();
    void btnRemoverIntegracaoClick();

    // Valid once the constructor has finished, because procedures_ is set as its last step.
    setup::TForm1Procedures& Procedures() { return *procedures_; }

    // Message boxes go here instead of on screen while set (tests).
    enum class BoxKind { Message, Error };
    std::function<void(BoxKind, const std::string&)> MessageBoxHook;

    // setup::SetupDialog
    std::string Text(std::string_view control) const override;
    std::vector<std::string> EditBoxes() const override;
    void SetCaption(std::string_view control, const std::string& caption) override;
    void ShowMessage(const std::string& text) override;
    void ShowError(const std::string& text) override;
    void ProcessMessages() override;
    void Sleep(int milliseconds) override;
    void Launch(const setup::ShellCommand& command) override;
    void SetBusy(bool busy) override;
    void Close() override;

    QLabel* lbTitulo;
    QLabel* lbMatriz;
    QLabel* lbFilial2;
    QLabel* lbFilial3;
    QLabel* lbFilial4;
    QLabel* lbFilial5;
    QLabel* lbFilial6;
    QLabel* lbFilial7;
    QLabel* lbFilial8;
    QLabel* lbFilial9;
    QLabel* lbFilial10;
    QLabel* lbIPServidor;
    QLabel* lbCNPJLocal;
    QLabel* lbIPLocal;
    QLineEdit* edtMatriz;
    QLineEdit* edtFilial2;
    QLineEdit* edtFilial3;
    QLineEdit* edtFilial4;
    QLineEdit* edtFilial5;
    QLineEdit* edtFilial6;
    QLineEdit* edtFilial7;
    QLineEdit* edtFilial8;
    QLineEdit* edtFilial9;
    QLineEdit* edtFilial10;
    QLineEdit* edtIPServidor;
    QPushButton* btnTesteConnMatriz;
    QPushButton* btnConfigurar;
    QPushButton* btnRemoverIntegracao;

protected:
    // Filters the eleven edit boxes and passes their key presses to edtMatrizKeyPress.
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Centres the form and queues FormShow on the first show only.
    void showEvent(QShowEvent* event) override;

private:
    void ShowBox(BoxKind kind, const std::string& text);

    // Created last in the constructor, with *this as its dialog.
    std::unique_ptr<setup::TForm1Procedures> procedures_;
    // Set on the first showEvent, so the centring and FormShow happen once.
    bool shown_ = false;
};

// Points to the form shown by main; it is null before that.
extern TForm1* Form1;
