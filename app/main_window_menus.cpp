// The window's menus, 文件, 生成, 视图 and 帮助, built once at construction.
#include <QtWidgets/QAction>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QPushButton>

#include "draft_file.h"
#include "help_boxes.h"
#include "main_window.h"
#include "results_actions.h"

// draft_file_, results_, variants_ and menubar are used directly as connection ends or called
// here, so they must exist before this runs. Actions whose state is touched again later are kept
// in members; the rest belong to their menu and need no pointer.
void MainWindow::create_menus() {
    QMenu* file = menubar->addMenu(tr("File"));
    connect(file->addAction(tr("New draft")), &QAction::triggered, draft_file_, &DraftFile::new_draft);
    QAction* open = file->addAction(tr("Open draft..."));
    open->setShortcut(QKeySequence::Open);
    connect(open, &QAction::triggered, draft_file_, &DraftFile::open);
    QAction* save = file->addAction(tr("Save draft"));
    save->setShortcut(QKeySequence::Save);
    connect(save, &QAction::triggered, draft_file_, &DraftFile::save);
    connect(file->addAction(tr("Save draft as...")), &QAction::triggered, draft_file_, &DraftFile::save_as);
    file->addSeparator();
    connect(file->addAction(tr("Export results...")), &QAction::triggered, results_, &ResultsActions::export_rows);
    file->addSeparator();
    QAction* quit = file->addAction(tr("Quit"));
    quit->setShortcut(QKeySequence::Quit);
    // close() sends a close event, which the window may still refuse, where quitting the
    // application outright would pass that by.
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu* generation = menubar->addMenu(tr("Generate"));
    QAction* settings = generation->addAction(tr("Settings..."));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    connect(settings, &QAction::triggered, this, &MainWindow::edit_run_settings);
    // variants_ inserts its own entry, so this call's position decides where it appears: below
    // Settings and above the separator.
    variants_->add_full_model_action(generation);
    generation->addSeparator();
    // The run's own keys are the editor's and the list's (Ctrl+Enter, Esc,
    // Enter); the menu names them without binding them twice.
    start_action_ = generation->addAction(tr("Start") + QStringLiteral("\tCtrl+Enter"));
    // The button's enabled state is the one test of whether a run can start. It is asked again
    // here because the action's own state is refreshed only when the menu opens.
    connect(start_action_, &QAction::triggered, this, [this] {
        if (analyseButton->isEnabled()) onbutton_clicked();
    });
    // The part after the tab is drawn in the menu's shortcut column. It stays outside tr(), so
    // translators see only the word.
    stop_action_ = generation->addAction(tr("Stop") + QStringLiteral("\tEsc"));
    connect(stop_action_, &QAction::triggered, this, &MainWindow::stop_run);
    continue_action_ = generation->addAction(tr("Continue from the shown row") + QStringLiteral("\tEnter"));
    // There is no current row in an empty list, hence the null test before continue_from.
    connect(continue_action_, &QAction::triggered, this, [this] {
        if (listWidget->currentItem() != nullptr) continue_from(listWidget->currentItem());
    });
    // Shown enabled when they would act; each checks again when triggered.
    connect(generation, &QMenu::aboutToShow, this, [this] {
        // These states are worked out at opening time only, so nothing has to update the actions
        // while a run starts, ends or the current row changes.
        stop_action_->setEnabled(run_under_way());
        start_action_->setEnabled(analyseButton->isEnabled());
        continue_action_->setEnabled(listWidget->currentItem() != nullptr);
    });

    QMenu* view = menubar->addMenu(tr("View"));
    prompt_as_typed_action_ = view->addAction(tr("Show the prompt as typed"));
    prompt_as_typed_action_->setCheckable(true);
    // Set before toggled is connected: a change made here would otherwise call
    // set_prompt_as_typed, which redraws the current row and schedules a save. The tick copies
    // view_ once, so saved view settings must be in view_ by now to show.
    prompt_as_typed_action_->setChecked(view_.prompt_as_typed);
    prompt_as_typed_action_->setToolTip(tr("The pane shows your prompt as you typed it, in grey, then the new text; "
                                           "otherwise the sample as the model read and wrote it."));
    connect(prompt_as_typed_action_, &QAction::toggled, this, &MainWindow::set_prompt_as_typed);
    view->addSeparator();
    QAction* larger = view->addAction(tr("Larger editor text"));
    larger->setShortcut(QKeySequence::ZoomIn);
    // The argument is a step in points; 0, used further down, is no step but the return to the
    // usual size.
    connect(larger, &QAction::triggered, this, [this] { zoom_editor(1); });
    QAction* smaller = view->addAction(tr("Smaller editor text"));
    smaller->setShortcut(QKeySequence::ZoomOut);
    connect(smaller, &QAction::triggered, this, [this] { zoom_editor(-1); });
    connect(view->addAction(tr("Editor text at the usual size")), &QAction::triggered, this,
            [this] { zoom_editor(0); });

    QMenu* help = menubar->addMenu(tr("Help"));
    connect(help->addAction(tr("Guide")), &QAction::triggered, this, [this] { show_guide(this); });
    // current() is called at the click, not when the menu is built, so the box gets the variant in
    // use at that moment.
    connect(help->addAction(tr("About Plumaris")), &QAction::triggered, this,
            [this] { show_about(this, variants_->current()); });
}
