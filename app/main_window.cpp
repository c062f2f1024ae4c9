#include "main_window.h"

#include <QtCore/QFileInfo>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextBrowser>
#include <QtWidgets/QTextEdit>

#include <iostream>

#include "arg.h"
#include "language_model.h"
#include "run.h"
#include "sampling.h"
#include "tokenization_bert.h"

using namespace plumaris;

Runthread::Runthread(MainWindow* parent) : QThread(nullptr), test(parent) {}

Runthread::~Runthread() { wait(); }

void Runthread::run() {
    try {
        test->analyse([this](const std::string& p) { emit _signal(QString::fromStdString(p)); },
                      [this](const std::string& r) { emit _signal_result(QString::fromStdString(r)); });
        emit _signal_finish(QStringLiteral("100"));
    } catch (const GenerationStopped&) {
        // The window asked for the stop because it is closing: nobody waits for news.
    } catch (const std::exception& e) {
        emit _signal_error(QString::fromStdString(e.what()));
    }
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setupUi(this);
    connect(modulecomboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &MainWindow::selectionchange);
    selectionchange(0);
    connect(analyseButton, &QPushButton::clicked, this, &MainWindow::onbutton_clicked);
    connect(listWidget, &QListWidget::itemClicked, this, &MainWindow::listWidgetclicked);
    dict.clear();
}

MainWindow::~MainWindow() {
    stop_ = true;
    thread.reset();  // waits for the worker before the model and tokenizer go
}

void MainWindow::load_variant(int index) {
    arg_data.select(index);
    const std::string new_device = choose_device();
    // Both are built completely before either replaces the loaded variant,
    // so a running worker only ever sees a whole variant.
    auto new_tokenizer = std::make_shared<BertTokenizer>(arg_data.tokenizer_path);
    auto new_model = load_language_model(arg_data.model_path, new_device);
    check_vocabulary_fits(*new_tokenizer, *new_model);
    {
        std::lock_guard<std::mutex> lock(variant_mutex_);
        device = new_device;
        tokenizer = std::move(new_tokenizer);
        model = std::move(new_model);
    }
    current_variant_ = index;
    ++variant_loads_;
}

void MainWindow::selectionchange(int index) {
    try {
        load_variant(index);
    } catch (const std::exception& e) {
        if (current_variant_ < 0) throw;  // nothing loaded yet: start-up cannot go on
        arg_data.select(current_variant_);
        {
            const QSignalBlocker block(modulecomboBox);
            modulecomboBox->setCurrentIndex(current_variant_);
        }
        QString text = QString::fromStdString(e.what());
        const QString user_dir = QString::fromStdString(user_variant_dir(index));
        if (!QFileInfo(user_dir).isDir()) {
            text += QStringLiteral("\n\n") +
                    tr("To use a model of your own for this variant, put its directory (config.json, "
                       "model.safetensors or pytorch_model.bin, vocab.txt) at %1")
                        .arg(user_dir);
        }
        text += QStringLiteral("\n\n") + tr("The variant \"%1\" stays in use.").arg(modulecomboBox->itemText(current_variant_));
        show_error(tr("The model variant could not be loaded"), text);
    }
}

void MainWindow::onbutton_clicked() {
    const QString text = textEdit->toPlainText();
    std::string prefix = arg_data.prefix;
    if (!text.isEmpty()) prefix = text.mid(text.lastIndexOf(QLatin1Char('\n')) + 1).toStdString();
    std::shared_ptr<BertTokenizer> current;
    {
        std::lock_guard<std::mutex> lock(variant_mutex_);
        current = tokenizer;
    }
    if (prompt_ids(*current, prefix).empty()) {
        show_error(tr("Nothing to continue"),
                   tr("The last line of the prompt is empty or holds nothing the model can read. "
                      "Write the text to continue on the last line."));
        return;
    }
    analyseButton->setEnabled(false);
    arg_data.prefix = prefix;
    if (comboBox->currentText() != QStringLiteral("生成字数")) arg_data.length = comboBox->currentText().toInt();

    stop_ = false;
    thread = std::make_unique<Runthread>(this);  // the previous worker is waited for here
    connect(thread.get(), &Runthread::_signal, this, &MainWindow::call_backlog);
    connect(thread.get(), &Runthread::_signal_result, this, &MainWindow::call_backresult);
    connect(thread.get(), &Runthread::_signal_finish, this, &MainWindow::call_backfinished);
    connect(thread.get(), &Runthread::_signal_error, this, &MainWindow::call_backfailed);
    thread->start();
}

void MainWindow::call_backlog(QString msg) { progressBar->setValue(msg.toInt()); }

void MainWindow::call_backresult(QString msg) {
    // The number counts every sample received, so each label is new even
    // when the text starts the same way; the row keeps its own text, so two
    // rows with equal labels still show their own samples.
    const std::u32string head = msg.toStdU32String().substr(0, 16);
    QString label = QStringLiteral("Item") + QString::number(samples_received_++) + QString::fromStdU32String(head);
    label.remove(QLatin1Char('\n'));
    dict.insert(label, msg);
    auto* item = new QListWidgetItem(label, listWidget);
    item->setData(Qt::UserRole, msg);
}

void MainWindow::call_backfinished(QString) {
    analyseButton->setEnabled(true);
    progressBar->setValue(0);
}

void MainWindow::call_backfailed(QString msg) {
    analyseButton->setEnabled(true);
    progressBar->setValue(0);
    show_error(tr("Generation failed"), msg);
}

void MainWindow::listWidgetclicked(QListWidgetItem* item) {
    std::cout << "ListWidget 你选择了: " << item->text().toStdString() << std::endl;
    // Plain text: what the model wrote is shown as written, never as markup.
    textBrowser->setPlainText(item->data(Qt::UserRole).toString());
}

void MainWindow::show_error(const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

SamplingControl MainWindow::control_for(const Channel& progress) const {
    SamplingControl control;
    if (progress) control.progress = [progress](int percent) { progress(std::to_string(percent)); };
    control.stop = &stop_;
    return control;
}

void MainWindow::analyse(const Channel& pthreadsignalprogress, const Channel& resultstr) {
    RunHooks hooks;
    hooks.resources = [this] {
        std::lock_guard<std::mutex> lock(variant_mutex_);
        return RunResources{model, tokenizer, device};
    };
    if (pthreadsignalprogress) hooks.progress = [&](int percent) { pthreadsignalprogress(std::to_string(percent)); };
    hooks.result = resultstr;
    hooks.stop = &stop_;
    plumaris::analyse(arg_data, generated, hooks, std::cout);
}

std::vector<int64_t> MainWindow::generate(const Channel& pthreadsignalprogress, int64_t n_ctx,
                                          const GPT2LMHeadModel& model_, const std::vector<int64_t>& context,
                                          int length, const BertTokenizer& tokenizer_, double temperature,
                                          int64_t top_k, double top_p, double repitition_penalty,
                                          const std::string& device_, bool is_fast_pattern) {
    return plumaris::generate(n_ctx, model_, context, length, tokenizer_, temperature, top_k, top_p,
                              repitition_penalty, device_, is_fast_pattern, control_for(pthreadsignalprogress));
}

std::vector<int64_t> MainWindow::sample_sequence(const Channel& pthreadsignalprogress, const GPT2LMHeadModel& model_,
                                                 const std::vector<int64_t>& context, int length, int64_t n_ctx,
                                                 const BertTokenizer& tokenizer_, double temperature, int64_t top_k,
                                                 double top_p, double repitition_penalty, const std::string& device_) {
    return plumaris::sample_sequence(model_, context, length, n_ctx, tokenizer_, temperature, top_k, top_p,
                                     repitition_penalty, device_, control_for(pthreadsignalprogress));
}

std::vector<int64_t> MainWindow::fast_sample_sequence(const GPT2LMHeadModel& model_, const std::vector<int64_t>& context,
                                                      int length, double temperature, int64_t top_k, double top_p,
                                                      const std::string& device_) {
    return plumaris::fast_sample_sequence(model_, context, length, temperature, top_k, top_p, device_,
                                          control_for(nullptr));
}
