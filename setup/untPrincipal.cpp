/*
 * Builds the setup dialog in code, placing labels, edit boxes and buttons at fixed pixel
 * positions, and implements SetupDialog by looking up direct children by object name. The button
 * handlers forward to a TForm1Procedures object created at the end of the constructor, after every
 * control exists. The first show centres the window and queues FormShow through a zero-delay
 * timer, so the procedure starts only once the window is on screen. An event filter on the edit
 * boxes turns Enter into a move to the next control.
 */
#include "setup/untPrincipal.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <limits>
#include <thread>

// Set by main to the form it shows.
TForm1* Form1 = nullptr;

namespace {

// The dialog's background colour; clRed and clBlue colour the captions below.
const QColor clBtnFace(240, 240, 240);
const QColor clRed(255, 0, 0);
const QColor clBlue(0, 0, 255);

// Segoe UI and Arial are seldom installed here: Liberation Sans has Arial's metrics and is
// the closest in width to Segoe UI of the free fonts, so captions fit their bounds.
QFont Font(const char* family, int pixels, bool bold = false, bool italic = false) {
    QFont f(QString::fromLatin1(family));
    f.setFamilies({QString::fromLatin1(family), QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    f.setPixelSize(pixels);
    f.setBold(bold);
    f.setItalic(italic);
    return f;
}

QLabel* Label(QWidget* form, const char* name, const char* caption, QRect bounds, const QFont& font,
              QColor color = QColor()) {
    auto* l = new QLabel(QString::fromUtf8(caption), form);
    l->setObjectName(QString::fromLatin1(name));
    l->setGeometry(bounds);
    l->setFont(font);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // An invalid colour, the default, leaves the palette untouched.
    if (color.isValid()) {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, color);
        l->setPalette(p);
    }
    return l;
}

QLineEdit* Edit(QWidget* form, const char* name, QRect bounds, int maxLength) {
    auto* e = new QLineEdit(form);
    e->setObjectName(QString::fromLatin1(name));
    e->setGeometry(bounds);
    e->setFont(Font("Arial", 19));
    // Text is right-aligned; maxLength caps how many characters the box accepts.
    e->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    e->setMaxLength(maxLength);
    return e;
}

QPushButton* Button(QWidget* form, const char* name, const char* caption, QRect bounds, const QFont& font,
                    QColor color = QColor()) {
    auto* b = new QPushButton(QString::fromUtf8(caption), form);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(bounds);
    b->setFont(font);
    b->setAutoDefault(false);
    b->setFocusPolicy(Qt::StrongFocus);
    if (color.isValid()) {
        QPalette p = b->palette();
        p.setColor(QPalette::ButtonText, color);
        b->setPalette(p);
    }
    return b;
}

}  // namespace

TForm1::TForm1(const std::string& programFolder, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf8("Integração de Estoque Norva"));
    setFixedSize(590, 593);
    setFont(Font("Segoe UI", 19));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, clBtnFace);
    setPalette(palette);
    setAutoFillBackground(true);

    const QFont plain = Font("Arial", 19);
    const QFont boldItalic = Font("Arial", 19, true, true);

    lbTitulo = Label(this, "lbTitulo", "Integração de Estoque Norva", QRect(0, 0, 590, 24),
                     Font("Arial", 21, true, true));
    lbTitulo->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lbMatriz = Label(this, "lbMatriz", "CNPJ Matriz (código 1):", QRect(3, 37, 217, 22), Font("Arial", 19, true));
    // Codes 2 to 9 share x, width and font and differ only in top and caption. Code 10's longer
    // caption gets its own x and width below.
    QLabel** filiais[] = {&lbFilial2, &lbFilial3, &lbFilial4, &lbFilial5, &lbFilial6, &lbFilial7, &lbFilial8, &lbFilial9};
    const int labelTops[] = {74, 112, 149, 186, 225, 262, 299, 336};
    for (int i = 0; i < 8; ++i) {
        const std::string name = "lbFilial" + std::to_string(i + 2);
        const std::string caption = "CNPJ Filial (código " + std::to_string(i + 2) + "):";
        *filiais[i] = Label(this, name.c_str(), caption.c_str(), QRect(31, labelTops[i], 189, 22), plain);
    }
    lbFilial10 = Label(this, "lbFilial10", "CNPJ Filial (código 10):", QRect(20, 373, 200, 22), plain);
    lbIPServidor = Label(this, "lbIPServidor", "IP da Matriz (Servidor):", QRect(10, 420, 213, 23), boldItalic, clRed);
    lbCNPJLocal = Label(this, "lbCNPJLocal", "CNPJ deste Servidor= ", QRect(12, 462, 210, 23), boldItalic, clBlue);
    lbIPLocal = Label(this, "lbIPLocal", "IP deste Servidor=", QRect(12, 502, 169, 23), boldItalic, clBlue);

    // 18 characters fit a formatted CNPJ such as "12.345.678/0001-90".
    edtMatriz = Edit(this, "edtMatriz", QRect(239, 34, 328, 33), 18);
    QLineEdit** edits[] = {&edtFilial2, &edtFilial3, &edtFilial4, &edtFilial5, &edtFilial6,
                           &edtFilial7, &edtFilial8, &edtFilial9, &edtFilial10};
    const int editTops[] = {71, 109, 146, 183, 220, 257, 294, 331, 368};
    for (int i = 0; i < 9; ++i) {
        const std::string name = "edtFilial" + std::to_string(i + 2);
        *edits[i] = Edit(this, name.c_str(), QRect(239, editTops[i], 328, 33), std::numeric_limits<int>::max());
    }
    edtIPServidor = Edit(this, "edtIPServidor", QRect(239, 415, 195, 33), 100000);
    QPalette ip = edtIPServidor->palette();
    ip.setColor(QPalette::Base, QColor(255, 164, 164));
    edtIPServidor->setPalette(ip);

    btnTesteConnMatriz = Button(this, "btnTesteConnMatriz", "Testar Connexão", QRect(440, 407, 127, 43),
                                Font("Segoe UI", 16));
    btnConfigurar = Button(this, "btnConfigurar", "Instalar Integração", QRect(397, 536, 185, 47),
                           Font("Segoe UI", 19, true));
    btnRemoverIntegracao = Button(this, "btnRemoverIntegracao", "Desinstalar Integração", QRect(8, 536, 185, 47),
                                  Font("Arial", 16), clRed);

    // Sets the Tab order to the order shown, fourteen widgets in all.
    QWidget* tabOrder[] = {edtMatriz,   edtFilial2,  edtFilial3,    edtFilial4,         edtFilial5,
                           edtFilial6,  edtFilial7,  edtFilial8,    edtFilial9,         edtFilial10,
                           edtIPServidor, btnTesteConnMatriz, btnConfigurar, btnRemoverIntegracao};
    for (size_t i = 0; i + 1 < std::size(tabOrder); ++i) setTabOrder(tabOrder[i], tabOrder[i + 1]);
    // The first eleven entries are the edit boxes, from edtMatriz through edtIPServidor. The three
    // buttons get no Enter handling.
    for (int i = 0; i < 11; ++i) tabOrder[i]->installEventFilter(this);

    connect(btnTesteConnMatriz, &QPushButton::clicked, this, [this] { btnTesteConnMatrizClick(); });
    connect(btnConfigurar, &QPushButton::clicked, this, [this] { btnConfigurarClick(); });
    connect(btnRemoverIntegracao, &QPushButton::clicked, this, [this] { btnRemoverIntegracaoClick(); });

    // The handlers connected above dereference procedures_, which is safe because no click can be
    // delivered before the event loop runs.
    procedures_ = std::make_unique<setup::TForm1Procedures>(*this, programFolder);
}

TForm1::~TForm1() = default;

void TForm1::FormShow() { procedures_->FormShow(); }
void TForm1::btnTesteConnMatrizClick() { procedures_->btnTesteConnMatrizClick(); }
void TForm1::btnConfigurarClick() { procedures_->btnConfigurarClick(); }
void TForm1::btnRemoverIntegracaoClick() { procedures_->btnRemoverIntegracaoClick(); }

void TForm1::edtMatrizKeyPress(QObject* /*Sender*/, char16_t& Key) {
    if (Key == 13) {
        // Zero tells the caller to swallow the key.
        Key = 0;
        focusNextPrevChild(true);
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        char16_t ch = 0;
        // Return and Enter have no usable text, so they are mapped to 13 by hand. Keys with no
        // text, such as arrows, leave ch at 0 and pass through.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            ch = 13;
        else if (!key->text().isEmpty())
            ch = key->text().at(0).unicode();
        if (ch != 0) {
            edtMatrizKeyPress(watched, ch);
            // The box gets nothing.
            if (ch == 0) return true;  // the box gets nothing
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Only the first show centres the window and starts FormShow; later shows only pass the event
    // on.
    if (shown_) return;
    shown_ = true;
    if (QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // The zero-delay timer runs FormShow from the event loop, after the window is shown, rather
    // than inside showEvent.
    QTimer::singleShot(0, this, [this] { FormShow(); });
}

std::string TForm1::Text(std::string_view control) const {
    auto* edit = findChild<QLineEdit*>(QString::fromUtf8(control.data(), static_cast<int>(control.size())),
                                       Qt::FindDirectChildrenOnly);
    // A name with no direct-child edit box gives "".
    return edit ? edit->text().toStdString() : std::string();
}

std::vector<std::string> TForm1::EditBoxes() const {
    std::vector<std::string> names;
    for (QLineEdit* e : findChildren<QLineEdit*>(QString(), Qt::FindDirectChildrenOnly))
        names.push_back(e->objectName().toStdString());
    return names;
}

void TForm1::SetCaption(std::string_view control, const std::string& caption) {
    auto* label = findChild<QLabel*>(QString::fromUtf8(control.data(), static_cast<int>(control.size())),
                                     Qt::FindDirectChildrenOnly);
    // A name that is not a direct-child label is ignored.
    if (!label) return;
    label->setText(QString::fromStdString(caption));
    // Labels size themselves to their caption, as designed; the title spans the form.
    if (label != lbTitulo) label->resize(label->sizeHint().width(), label->height());
}

void TForm1::ShowBox(BoxKind kind, const std::string& text) {
    // While the hook is set, no box appears at all.
    if (MessageBoxHook) return MessageBoxHook(kind, text);
    QString shown = QString::fromStdString(text);
    // The procedures' texts break lines with '\r'; they are shown as '\n'.
    shown.replace(QChar('\r'), QChar('\n'));
    QMessageBox box(kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon,
                    QApplication::applicationName(), shown, QMessageBox::Ok);
    box.exec();
}

void TForm1::ShowMessage(const std::string& text) { ShowBox(BoxKind::Message, text); }
void TForm1::ShowError(const std::string& text) { ShowBox(BoxKind::Error, text); }

void TForm1::ProcessMessages() { QCoreApplication::processEvents(); }

// Blocks the GUI thread, and no events are processed during the wait.
void TForm1::Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// ShellExecute's result is dropped.
void TForm1::Launch(const setup::ShellCommand& command) { setup::ShellExecute(command); }

void TForm1::SetBusy(bool busy) {
    for (QPushButton* b : {btnTesteConnMatriz, btnConfigurar, btnRemoverIntegracao}) b->setEnabled(!busy);
}

void TForm1::Close() {
    // Deferred, so the current procedure, for example FormShow after its message box, returns
    // before the window closes.
    QTimer::singleShot(0, this, [this] { close(); });
}
