// The setup dialog on the offscreen platform: its controls, the focus order, Enter.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "TestFolder.h"
#include "setup/untPrincipal.h"

using setup_test::TestFolder;

namespace {

// Collects the text of each message box the form raises, in order.
struct Recorded {
    std::vector<std::string> messages;
};

// A dialog in a folder without a store database: its start shows the message and closes
// it; shown again, it stays open for the test.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.WritePasswords();
        form = std::make_unique<TForm1>(folder.Path());
        // The hook records every message box text in rec, so tests can assert on what the form
        // said.
        form->MessageBoxHook = [this](TForm1::BoxKind, const std::string& text) { rec.messages.push_back(text); };
    }
    // Waits up to 200 × 10 ms for the first show to close the form, then shows it again and makes
    // it the active window. Keys and focus only reach an active window, so the test fails if
    // activation never happens.
    void ShowAndActivate() {
        form->show();
        for (int i = 0; i < 200 && form->isVisible(); ++i) QTest::qWait(10);
        form->show();
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    }
    QWidget* Focused() const { return QApplication::focusWidget(); }

    TestFolder folder;
    std::unique_ptr<TForm1> form;
    Recorded rec;
};

// Decodes UTF-8 literals, which the accented captions need.
QString U(const char* s) { return QString::fromUtf8(s); }

}  // namespace

TEST_F(DialogTest, WithoutTheStoreDatabaseItSaysSoAndCloses) {
    form->show();
    // Gives the start-up check up to five seconds (500 × 10 ms) to report and hide the form. The
    // expected text separates its parts with pairs of \r.
    for (int i = 0; i < 500 && form->isVisible(); ++i) QTest::qWait(10);
    EXPECT_FALSE(form->isVisible());
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0],
              "BANCO DE DADOS TOLVENA DO BRESTOVIA NÃO ENCONTRADO!!!\r\r"
              "ESTE COMPUTADOR POSSIVELMENTE NÃO É O SERVIDOR\r\r"
              "OU O EXECUTÁVEL ESTÁ NA PASTA ERRADA, POR FAVOR CONFIRA!");
}

TEST_F(DialogTest, FormAndControlsAsDesigned) {
    EXPECT_EQ(form->windowTitle(), U("Integração de Estoque Norva"));
    EXPECT_EQ(form->size(), QSize(590, 593));
    // Equal minimum and maximum sizes keep the form from being resized.
    EXPECT_EQ(form->minimumSize(), form->maximumSize());
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(form->windowFlags() & Qt::WindowMaximizeButtonHint);

    struct LabelRow {
        std::string name;
        std::string caption;
        QRect bounds;
        int px;
        bool bold, italic;
        QColor color;
    };
    const QColor black(0, 0, 0), red(255, 0, 0), blue(0, 0, 255);
    std::vector<LabelRow> labels = {
        {"lbTitulo", "Integração de Estoque Norva", {0, 0, 590, 24}, 21, true, true, black},
        {"lbMatriz", "CNPJ Matriz (código 1):", {3, 37, 217, 22}, 19, true, false, black},
        {"lbFilial10", "CNPJ Filial (código 10):", {20, 373, 200, 22}, 19, false, false, black},
        {"lbIPServidor", "IP da Matriz (Servidor):", {10, 420, 213, 23}, 19, true, true, red},
        {"lbCNPJLocal", "CNPJ deste Servidor= ", {12, 462, 210, 23}, 19, true, true, blue},
        {"lbIPLocal", "IP deste Servidor=", {12, 502, 169, 23}, 19, true, true, blue},
    };
    // The branch labels for codes 2 to 9 share x, width and font; only their tops differ, from 74
    // to 336.
    const int tops[] = {74, 112, 149, 186, 225, 262, 299, 336};
    for (int i = 0; i < 8; ++i) {
        labels.push_back({"lbFilial" + std::to_string(i + 2), "CNPJ Filial (código " + std::to_string(i + 2) + "):",
                          {31, tops[i], 189, 22}, 19, false, false, black});
    }
    for (const auto& row : labels) {
        auto* l = form->findChild<QLabel*>(QString::fromStdString(row.name));
        ASSERT_NE(l, nullptr) << row.name;
        EXPECT_EQ(l->text(), U(row.caption.c_str())) << row.name;
        EXPECT_EQ(l->geometry(), row.bounds) << row.name;
        EXPECT_EQ(l->font().family(), "Arial") << row.name;
        EXPECT_EQ(l->font().pixelSize(), row.px) << row.name;
        EXPECT_EQ(l->font().bold(), row.bold) << row.name;
        EXPECT_EQ(l->font().italic(), row.italic) << row.name;
        EXPECT_EQ(l->palette().color(QPalette::WindowText), row.color) << row.name;
        EXPECT_EQ(l->focusPolicy(), Qt::NoFocus) << row.name;
    }
    EXPECT_TRUE(form->lbTitulo->alignment() & Qt::AlignHCenter);

    const int editTops[] = {34, 71, 109, 146, 183, 220, 257, 294, 331, 368};
    for (int i = 0; i < 10; ++i) {
        // Index 0 is the head office box, which is limited to 18 characters, exactly the length of
        // a punctuated number such as "11.222.333/0001-81". The nine branch boxes have a limit of
        // INT_MAX.
        const std::string name = i == 0 ? "edtMatriz" : "edtFilial" + std::to_string(i + 1);
        auto* e = form->findChild<QLineEdit*>(QString::fromStdString(name));
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->geometry(), QRect(239, editTops[i], 328, 33)) << name;
        EXPECT_TRUE(e->alignment() & Qt::AlignRight) << name;
        EXPECT_TRUE(e->text().isEmpty()) << name;
        EXPECT_EQ(e->maxLength(), i == 0 ? 18 : std::numeric_limits<int>::max()) << name;
    }
    EXPECT_EQ(form->edtIPServidor->geometry(), QRect(239, 415, 195, 33));
    EXPECT_EQ(form->edtIPServidor->maxLength(), 100000);
    EXPECT_TRUE(form->edtIPServidor->alignment() & Qt::AlignRight);
    // The address box is tinted with a pink base colour, which the screenshot test samples again.
    EXPECT_EQ(form->edtIPServidor->palette().color(QPalette::Base), QColor(255, 164, 164));

    struct ButtonRow {
        QPushButton* b;
        const char* name;
        const char* caption;
        QRect bounds;
        const char* family;
        int px;
        bool bold;
    };
    for (const auto& row : std::vector<ButtonRow>{
             {form->btnTesteConnMatriz, "btnTesteConnMatriz", "Testar Connexão", {440, 407, 127, 43}, "Segoe UI", 16, false},
             {form->btnConfigurar, "btnConfigurar", "Instalar Integração", {397, 536, 185, 47}, "Segoe UI", 19, true},
             {form->btnRemoverIntegracao, "btnRemoverIntegracao", "Desinstalar Integração", {8, 536, 185, 47}, "Arial", 16, false}}) {
        // The object name is checked too, so each member pointer must refer to the control of that
        // name.
        EXPECT_EQ(row.b->objectName(), row.name);
        EXPECT_EQ(row.b->text(), U(row.caption)) << row.name;
        EXPECT_EQ(row.b->geometry(), row.bounds) << row.name;
        EXPECT_EQ(row.b->font().family(), row.family) << row.name;
        EXPECT_EQ(row.b->font().pixelSize(), row.px) << row.name;
        EXPECT_EQ(row.b->font().bold(), row.bold) << row.name;
    }
    EXPECT_EQ(form->btnRemoverIntegracao->palette().color(QPalette::ButtonText), red);
}

TEST_F(DialogTest, EnterMovesOnInTabOrderAndTypesNothing) {
    ShowAndActivate();
    const std::vector<QWidget*> order = {form->edtMatriz,   form->edtFilial2, form->edtFilial3,    form->edtFilial4,
                                         form->edtFilial5,  form->edtFilial6, form->edtFilial7,    form->edtFilial8,
                                         form->edtFilial9,  form->edtFilial10, form->edtIPServidor, form->btnTesteConnMatriz};
    form->edtMatriz->setFocus();
    ASSERT_EQ(Focused(), form->edtMatriz);
    for (size_t i = 0; i + 1 < order.size(); ++i) {
        // Return and Enter alternate, so both keys are covered. Each one must move focus to the
        // next control in the list and type nothing into the box it leaves.
        QTest::keyClick(order[i], i % 2 ? Qt::Key_Enter : Qt::Key_Return);
        EXPECT_EQ(Focused(), order[i + 1]) << i;
        if (auto* e = qobject_cast<QLineEdit*>(order[i])) {
            EXPECT_TRUE(e->text().isEmpty()) << i;
        }
    }
    // The button takes the focus without being pressed: no test ran.
    EXPECT_TRUE(rec.messages.size() <= 1u);
    EXPECT_EQ(form->lbTitulo->text(), U("Integração de Estoque Norva"));
    // Tab continues from the test button through the two action buttons and then wraps around to
    // the head office box.
    QTest::keyClick(form->btnTesteConnMatriz, Qt::Key_Tab);
    EXPECT_EQ(Focused(), form->btnConfigurar);
    QTest::keyClick(form->btnConfigurar, Qt::Key_Tab);
    EXPECT_EQ(Focused(), form->btnRemoverIntegracao);
    QTest::keyClick(form->btnRemoverIntegracao, Qt::Key_Tab);
    EXPECT_EQ(Focused(), form->edtMatriz) << "after the last control comes the first";
}

TEST_F(DialogTest, OtherKeysReachTheBoxAndTheLimitHolds) {
    ShowAndActivate();
    form->edtMatriz->setFocus();
    // The 18-character limit cuts the typed text, so "XYZ" is lost.
    QTest::keyClicks(form->edtMatriz, "11.222.333/0001-81XYZ");
    EXPECT_EQ(form->edtMatriz->text(), "11.222.333/0001-81");
    char16_t key = 'a';
    // The handler takes the key by reference. An ordinary key comes back unchanged, while 13
    // (carriage return) is cleared to 0 and moves focus to the next box.
    form->edtMatrizKeyPress(form->edtMatriz, key);
    EXPECT_EQ(key, u'a');
    key = 13;
    form->edtMatrizKeyPress(form->edtMatriz, key);
    EXPECT_EQ(key, 0);
    EXPECT_EQ(Focused(), form->edtFilial2);
}

TEST_F(DialogTest, BusyTurnsTheButtonsOff) {
    // While busy, all three buttons are disabled, and they are enabled again afterwards.
    form->SetBusy(true);
    for (auto* b : {form->btnTesteConnMatriz, form->btnConfigurar, form->btnRemoverIntegracao}) EXPECT_FALSE(b->isEnabled());
    form->SetBusy(false);
    for (auto* b : {form->btnTesteConnMatriz, form->btnConfigurar, form->btnRemoverIntegracao}) EXPECT_TRUE(b->isEnabled());
}

TEST_F(DialogTest, RendersToAScreenshot) {
    ShowAndActivate();
    form->edtMatriz->setText("11.222.333/0001-81");
    form->edtFilial2->setText("22.333.444/0001-90");
    form->edtIPServidor->setText("192.168.0.10");
    form->SetCaption("lbCNPJLocal", "CNPJ deste Servidor= 11.222.333/0001-81");
    // Saves a grab of the filled form to the path in SETUP_SCREENSHOT. It then samples two pixels:
    // one below the remove button on the form's face, and one inside the address box (x 239–433, y
    // 415–447).
    const QPixmap shot = form->grab();
    EXPECT_EQ(shot.size(), QSize(590, 593));
    EXPECT_TRUE(shot.save(QStringLiteral(SETUP_SCREENSHOT)));
    const QImage image = shot.toImage();
    EXPECT_EQ(image.pixelColor(5, 590), QColor(240, 240, 240)) << "the form's face colour";
    EXPECT_EQ(image.pixelColor(245, 440), QColor(255, 164, 164)) << "the address box";
}
