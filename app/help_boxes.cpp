/*
 * Puts together two plain-text message boxes and opens them without waiting for an answer, so both
 * functions return while their box is still on screen. Each box belongs to the parent window and
 * deletes itself when closed. The About box first asks for the loaded model's description, and
 * shows the reason in its place when that throws.
 */
#include "help_boxes.h"

#include <QtCore/QCoreApplication>
#include <QtWidgets/QMessageBox>

#include "plumaris_version.h"
#include "variant_info.h"

using namespace plumaris;

namespace {

// Where a model came from, as VariantInfo says it: its two own phrases in
// the writer's language; a repository and commit as they are.
QString source_text(const std::string& source) {
    // Compared word for word: if the phrase in VariantInfo changes, the text falls through to the
    // last line and appears untranslated. The literal is repeated inside translate() because Qt's
    // extraction tool collects literals, not variables.
    if (source == "bundled with the program") {
        return QCoreApplication::translate("MainWindow", "bundled with the program");
    }
    if (source == "your data directory") return QCoreApplication::translate("MainWindow", "your data directory");
    return QString::fromStdString(source);
}

}  // namespace

void show_guide(QWidget* parent) {
    auto* box = new QMessageBox(QMessageBox::Information, QCoreApplication::translate("MainWindow", "Guide"), QString(),
                                QMessageBox::Close, parent);
    // Set before the text. The guide contains "<prefix>", which would be swallowed as a tag if the
    // box took the text for rich text.
    box->setTextFormat(Qt::PlainText);
    // Qt finds a translation by the context and the exact source text, so changing either one
    // shows the English text until the translation files follow.
    box->setText(QCoreApplication::translate(
        "MainWindow",
        "Write in the editor on the left; its last line is the prompt. Start (or Ctrl+Enter) writes samples that "
        "continue it, all at once; the first one grows on the right and the rows appear in the list when the run "
        "ends. Esc stops a run and keeps every sample as far as it went.\n\n"
        "Click a row to read it; double-click it (or press Enter) to add what it wrote after your draft, then "
        "Start again to go on. Ctrl+Z in the editor takes it back. Ctrl+C copies the selected samples, Delete "
        "removes them, and the right-click menu exports them.\n\n"
        "Generate → Settings sets how adventurous the samples are (temperature, top-k, top-p, repetition "
        "penalty), the sampler, how many samples a run writes, a fixed seed for repeatable runs, and whether the "
        "model reads the last line or the whole draft.\n\n"
        "Models: each variant reads its model from your data directory (~/.local/share/plumaris/<prefix>model/) "
        "or uses the small demo model that comes with Plumaris. Generate offers to download a full model for a "
        "variant that has one; plumaris-cli pull downloads any GPT-2 model with a Chinese vocabulary from the "
        "model hub, and plumaris-train trains one on a text of your own.\n\n"
        "Your draft, the samples and the settings are saved as you work and come back when the window opens."));
    // Nothing here keeps the pointer after open() returns, so the box has to delete itself.
    // Otherwise each opening would leave one more hidden box alive until the parent is destroyed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void show_about(QWidget* parent, int variant) {
    QString model_line;
    try {
        const VariantInfo info = describe_variant(variant);
        // The count is shown in millions with one decimal: 102068736 parameters read as "102.1 M".
        model_line = QCoreApplication::translate("MainWindow", "Loaded model: %1, %2 M parameters, %3, from %4")
                         .arg(QString::fromStdString(info.label))
                         .arg(static_cast<double>(info.parameters) / 1e6, 0, 'f', 1)
                         .arg(QString::fromStdString(info.precision), source_text(info.source));
    } catch (const std::exception& e) {
        // Caught here so that the version and the licence still appear when the model's directory
        // cannot be read.
        model_line = QCoreApplication::translate("MainWindow", "The loaded model's directory could not be read: %1")
                         .arg(QString::fromStdString(e.what()));
    }
    auto* box = new QMessageBox(QMessageBox::Information, QCoreApplication::translate("MainWindow", "About Plumaris"),
                                QString(), QMessageBox::Close, parent);
    box->setTextFormat(Qt::PlainText);
    // model_line is added after arg() has run, so a percent sign in a path or an error text is not
    // taken for a place marker.
    box->setText(QCoreApplication::translate(
                     "MainWindow", "Plumaris %1: continues Chinese text with a GPT-2 model on your own computer.")
                     .arg(QStringLiteral(PLUMARIS_VERSION)) +
                 QStringLiteral("\n\n") +
                 QCoreApplication::translate(
                     "MainWindow", "Free software under the GNU General Public License, version 3 or later.") +
                 QStringLiteral("\n\n") + model_line);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
