<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>AutosaveWatch</name>
    <message>
        <location filename="../autosave_watch.cpp" line="14"/>
        <source>Your work is saved again to %1.</source>
        <translation>你的工作已重新保存到 %1。</translation>
    </message>
    <message>
        <location filename="../autosave_watch.cpp" line="19"/>
        <source>Your work could not be saved to %1: %2</source>
        <translation>无法把你的工作保存到 %1：%2</translation>
    </message>
    <message>
        <location filename="../autosave_watch.cpp" line="22"/>
        <source>Your work is not being saved</source>
        <translation>你的工作没有被保存</translation>
    </message>
    <message>
        <location filename="../autosave_watch.cpp" line="24"/>
        <source>Until it is saved again, closing the window offers to save the draft to a file of your choosing; File → Save draft as... does so now.</source>
        <translation>在重新保存成功之前，关闭窗口时会提议把草稿保存到你选择的文件；“文件 → 草稿另存为……”可以现在就保存。</translation>
    </message>
    <message>
        <location filename="../autosave_watch.cpp" line="31"/>
        <source>Your work is not saved</source>
        <translation>你的工作尚未保存</translation>
    </message>
    <message>
        <location filename="../autosave_watch.cpp" line="33"/>
        <source>Save the draft to a file of your choosing before closing? Discarding loses what was written since your work was last saved.</source>
        <translation>关闭前把草稿保存到你选择的文件吗？放弃将丢失自上次保存以来写下的内容。</translation>
    </message>
</context>
<context>
    <name>DownloadFlow</name>
    <message>
        <location filename="../download_flow.cpp" line="18"/>
        <source>Downloading %1 ...</source>
        <translation>正在下载 %1……</translation>
    </message>
    <message>
        <location filename="../download_flow.cpp" line="18"/>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message>
        <location filename="../download_flow.cpp" line="19"/>
        <source>Downloading a model</source>
        <translation>正在下载模型</translation>
    </message>
    <message>
        <location filename="../download_flow.cpp" line="28"/>
        <source>Downloading %1 for %2 ...</source>
        <translation>正在为 %2 下载 %1……</translation>
    </message>
    <message>
        <location filename="../download_flow.cpp" line="34"/>
        <source>Downloading %1: file %2 of %3, %4</source>
        <translation>正在下载 %1：第 %2 个文件（共 %3 个），%4</translation>
    </message>
    <message>
        <location filename="../download_flow.cpp" line="35"/>
        <source>%1 MB of %2 MB</source>
        <translation>%1 MB / %2 MB</translation>
    </message>
    <message>
        <location filename="../download_flow.cpp" line="50"/>
        <source>The download of %1 was cancelled; choose %2 again to resume it.</source>
        <translation>%1 的下载已取消；再次选择 %2 即可继续下载。</translation>
    </message>
    <message>
        <location filename="../download_flow.cpp" line="54"/>
        <source>Downloaded %1 for %2.</source>
        <translation>已为 %2 下载 %1。</translation>
    </message>
</context>
<context>
    <name>Downloadthread</name>
    <message>
        <location filename="../download_thread.cpp" line="31"/>
        <source>The disk has no room for %1. Free some space and choose the variant again; the files downloaded so far are kept.</source>
        <translation>磁盘空间不足，放不下 %1。请腾出一些空间后再次选择这个变体；已下载的文件会保留。</translation>
    </message>
    <message>
        <location filename="../download_thread.cpp" line="34"/>
        <source>The connection to the hub stopped delivering %1. Check the network and choose the variant again; the files downloaded so far are kept.</source>
        <translation>与模型仓库的连接中断，%1 没有下载完。请检查网络后再次选择这个变体；已下载的文件会保留。</translation>
    </message>
    <message>
        <source>The hub refused %1: it answered %2 without a reason.</source>
        <translation>模型仓库拒绝提供 %1：它答复 %2，未说明原因。</translation>
    </message>
    <message>
        <source>The hub refused %1: it answered %2, saying “%3”.</source>
        <translation>模型仓库拒绝提供 %1：它答复 %2，原话是“%3”。</translation>
    </message>
    <message>
        <source>Choose another repository, or put a model folder of your own in %1.</source>
        <translation>请换一个仓库，或把您自己的模型文件夹放到 %1。</translation>
    </message>
    <message>
        <location filename="../download_thread.cpp" line="37"/>
        <source>The hub could not deliver %1. The details say what it answered.</source>
        <translation>模型仓库未能提供 %1。详细信息中有它的答复。</translation>
    </message>
    <message>
        <location filename="../download_thread.cpp" line="39"/>
        <source>%1 was downloaded but could not be put in place or loaded. The details say why.</source>
        <translation>%1 已下载，但无法放到位或加载。详细信息中说明了原因。</translation>
    </message>
</context>
<context>
    <name>DraftFile</name>
    <message>
        <location filename="../draft_file.cpp" line="31"/>
        <source>Unsaved changes</source>
        <translation>未保存的修改</translation>
    </message>
    <message>
        <location filename="../draft_file.cpp" line="31"/>
        <source>The draft has changes not saved to %1. Save them first?</source>
        <translation>草稿有尚未保存到 %1 的修改。要先保存吗？</translation>
    </message>
    <message>
        <location filename="../draft_file.cpp" line="47"/>
        <source>Open a draft</source>
        <translation>打开草稿</translation>
    </message>
    <message>
        <location filename="../draft_file.cpp" line="48"/>
        <location filename="../draft_file.cpp" line="68"/>
        <source>Text (*.txt *.md);;All files (*)</source>
        <translation>文本 (*.txt *.md);;所有文件 (*)</translation>
    </message>
    <message>
        <location filename="../draft_file.cpp" line="53"/>
        <source>The draft could not be opened</source>
        <translation>无法打开草稿</translation>
    </message>
    <message>
        <location filename="../draft_file.cpp" line="61"/>
        <location filename="../draft_file.cpp" line="73"/>
        <source>The draft could not be saved</source>
        <translation>无法保存草稿</translation>
    </message>
    <message>
        <location filename="../draft_file.cpp" line="66"/>
        <source>Save the draft</source>
        <translation>保存草稿</translation>
    </message>
    <message>
        <location filename="../draft_file.cpp" line="79"/>
        <source>%1 could not be read: %2</source>
        <translation>无法读取 %1：%2</translation>
    </message>
    <message>
        <location filename="../draft_file.cpp" line="89"/>
        <source>%1 could not be written: %2</source>
        <translation>无法写入 %1：%2</translation>
    </message>
</context>
<context>
    <name>DraftStore</name>
    <message>
        <location filename="../draft_store.cpp" line="101"/>
        <source>it holds saved work that could not be read, and Plumaris does not write over it</source>
        <translation>其中保存的工作无法读取，Plumaris 不会覆盖它</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <location filename="../main_window_menus.cpp" line="42"/>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="44"/>
        <source>Continue from the shown row</source>
        <translation>从所示的样本续写</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="343"/>
        <source>%1 samples written.</source>
        <translation>已写出 %1 个样本。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="206"/>
        <source>The last line is longer than the model&apos;s context: the model reads its end.</source>
        <translation>最后一行超出了模型上下文的长度：模型只读取它的末尾。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="213"/>
        <source>The cached sampler stops after %1 of the %2 new tokens, at the end of the model&apos;s context; every sample is kept.</source>
        <translation>缓存采样器在模型上下文的末尾停止，只生成了 %2 个新词元中的 %1 个；所有样本都已保留。</translation>
    </message>
    <message>
        <location filename="../main_window_state.cpp" line="24"/>
        <source>The saved work could not be read; it was kept as %1 and the window starts afresh.</source>
        <translation>保存的工作无法读取，已另存为 %1，窗口从空白开始。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="83"/>
        <source>The model could not be downloaded</source>
        <translation>无法下载模型</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="14"/>
        <source>File</source>
        <translation>文件</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="15"/>
        <source>New draft</source>
        <translation>新建草稿</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="16"/>
        <source>Open draft...</source>
        <translation>打开草稿……</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="19"/>
        <source>Save draft</source>
        <translation>保存草稿</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="22"/>
        <source>Save draft as...</source>
        <translation>草稿另存为……</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="24"/>
        <source>Export results...</source>
        <translation>导出结果……</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="26"/>
        <source>Quit</source>
        <translation>退出</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="30"/>
        <source>Generate</source>
        <translation>生成</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="31"/>
        <source>Settings...</source>
        <translation>设置……</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="55"/>
        <source>View</source>
        <translation>视图</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="56"/>
        <source>Show the prompt as typed</source>
        <translation>按输入显示提示</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="59"/>
        <source>The pane shows your prompt as you typed it, in grey, then the new text; otherwise the sample as the model read and wrote it.</source>
        <translation>文本窗格以灰色显示你输入的提示，随后是新写出的文字；不勾选时显示模型读取和写出的样本。</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="63"/>
        <source>Larger editor text</source>
        <translation>放大编辑区文字</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="66"/>
        <source>Smaller editor text</source>
        <translation>缩小编辑区文字</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="69"/>
        <source>Editor text at the usual size</source>
        <translation>编辑区文字恢复常规大小</translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="72"/>
        <source>Help</source>
        <translation>帮助</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="26"/>
        <location filename="../main_window_menus.cpp" line="73"/>
        <source>Guide</source>
        <translation>使用说明</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="61"/>
        <location filename="../main_window_menus.cpp" line="74"/>
        <source>About Plumaris</source>
        <translation>关于 Plumaris</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="29"/>
        <source>Write in the editor on the left; its last line is the prompt. Start (or Ctrl+Enter) writes samples that continue it, all at once; the first one grows on the right and the rows appear in the list when the run ends. Esc stops a run and keeps every sample as far as it went.

Click a row to read it; double-click it (or press Enter) to add what it wrote after your draft, then Start again to go on. Ctrl+Z in the editor takes it back. Ctrl+C copies the selected samples, Delete removes them, and the right-click menu exports them.

Generate → Settings sets how adventurous the samples are (temperature, top-k, top-p, repetition penalty), the sampler, how many samples a run writes, a fixed seed for repeatable runs, and whether the model reads the last line or the whole draft.

Models: each variant reads its model from your data directory (~/.local/share/plumaris/&lt;prefix&gt;model/) or uses the small demo model that comes with Plumaris. Generate offers to download a full model for a variant that has one; plumaris-cli pull downloads any GPT-2 model with a Chinese vocabulary from the model hub, and plumaris-train trains one on a text of your own.

Your draft, the samples and the settings are saved as you work and come back when the window opens.</source>
        <translation>在左边的编辑区写作，最后一行就是提示。按 Start（或 Ctrl+Enter）会同时写出几个续写的样本；第一个样本在右边逐字出现，生成结束后各行出现在列表中。按 Esc 停止生成，每个样本都保留已写出的部分。

单击一行可阅读；双击（或按 Enter）会把它写出的内容接在您的草稿后面，再按 Start 即可接着写。在编辑区按 Ctrl+Z 可撤销。Ctrl+C 复制选中的样本，Delete 删除它们，右键菜单可导出。

“生成 → 设置”可调整样本的大胆程度（温度、top-k、top-p、重复惩罚）、采样器、每次生成的样本数、用于重复生成的固定种子，以及模型读取最后一行还是整篇草稿。

模型：每个变体从您的数据目录（~/.local/share/plumaris/&lt;前缀&gt;model/）读取模型，或使用 Plumaris 自带的小型演示模型。对于有完整模型的变体，“生成”菜单会提供下载；plumaris-cli pull 可从模型中心下载任何带中文词表的 GPT-2 模型，plumaris-train 可用您自己的文本训练一个。

您的草稿、样本和设置会在写作时自动保存，窗口再次打开时恢复。</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="17"/>
        <source>bundled with the program</source>
        <translation>程序自带</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="19"/>
        <source>your data directory</source>
        <translation>你的数据目录</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="53"/>
        <source>Loaded model: %1, %2 M parameters, %3, from %4</source>
        <translation>已加载的模型：%1，%2 M 参数，%3，来自 %4</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="58"/>
        <source>The loaded model&apos;s directory could not be read: %1</source>
        <translation>无法读取已加载模型的目录：%1</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="64"/>
        <source>Plumaris %1: continues Chinese text with a GPT-2 model on your own computer.</source>
        <translation>Plumaris %1：在您自己的电脑上用 GPT-2 模型续写中文。</translation>
    </message>
    <message>
        <location filename="../help_boxes.cpp" line="68"/>
        <source>Free software under the GNU General Public License, version 3 or later.</source>
        <translation>自由软件，依 GNU 通用公共许可证第 3 版或更新版本发布。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="158"/>
        <source>The run starts as soon as %1 is loaded ...</source>
        <translation>%1 加载完成后即开始生成……</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="181"/>
        <source>Nothing to continue</source>
        <translation>没有可续写的内容</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="182"/>
        <source>The last line of the prompt is empty or holds nothing the model can read. Write the text to continue on the last line.</source>
        <translation>提示的最后一行是空的，或者没有模型能读的内容。请把要续写的文字写在最后一行。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="222"/>
        <source>Writing %1 samples: %2</source>
        <translation>正在生成 %1 个样本：%2</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="260"/>
        <source>Stopping the run ...</source>
        <translation>正在停止生成……</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="342"/>
        <source>Stopped: %1 samples kept as far as they went.</source>
        <translation>已停止：%1 个样本保留了已写出的部分。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="351"/>
        <source>Generation failed</source>
        <translation>生成失败</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="352"/>
        <source>The run stopped because of an error; the samples finished before it stay in the list. The details say what went wrong.</source>
        <translation>生成因出错而中止；之前已完成的样本仍留在列表中。详细信息中说明了出错的原因。</translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="95"/>
        <source>Plumaris V0.1</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="96"/>
        <source>散文</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="97"/>
        <source>斗破苍穹</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="98"/>
        <source>Orsandel</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="99"/>
        <source>对联</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../main_window_menus.cpp" line="38"/>
        <location filename="../window_form.cpp" line="100"/>
        <source>Start</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="101"/>
        <source>生成字数</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="102"/>
        <source>100</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="103"/>
        <source>200</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="104"/>
        <source>300</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="105"/>
        <source>400</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../window_form.cpp" line="106"/>
        <source>500</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <location filename="../main_window_state.cpp" line="21"/>
        <source>The saved work in %1 could not be read, nor kept aside (%2); the window starts afresh and saves nothing over it.</source>
        <translation>无法读取 %1 中保存的工作，也无法把它另行保留（%2）；窗口重新开始，不会覆盖它。</translation>
    </message>
    <message>
        <location filename="../main_window_state.cpp" line="65"/>
        <source>Plumaris keeps it open in another window (%1), which this one cannot reach</source>
        <translation>Plumaris 已在另一个窗口（%1）中打开它，本窗口无法与之联系</translation>
    </message>
    <message>
        <location filename="../main_window_state.cpp" line="66"/>
        <source>unknown</source>
        <translation>未知</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="109"/>
        <source>Plumaris was started again: this window keeps your work.</source>
        <translation>Plumaris 再次启动：你的工作保存在这个窗口中。</translation>
    </message>
</context>
<context>
    <name>PaneDivider</name>
    <message>
        <location filename="../pane_divider.cpp" line="20"/>
        <source>Drag to share the width between the draft and the samples</source>
        <translation>拖动以调整草稿与样本之间的宽度</translation>
    </message>
</context>
<context>
    <name>ResultsActions</name>
    <message>
        <location filename="../results_actions.cpp" line="55"/>
        <source>Copy</source>
        <translation>复制</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="59"/>
        <source>Delete</source>
        <translation>删除</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="63"/>
        <source>Clear the list...</source>
        <translation>清空列表……</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="65"/>
        <source>Export...</source>
        <translation>导出……</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="67"/>
        <source>Undo removing rows</source>
        <translation>撤销删除</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="154"/>
        <source>Clear the list</source>
        <translation>清空列表</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="155"/>
        <source>Remove all %1 samples from the list? Ctrl+Z in the list brings them back.</source>
        <translation>从列表中删除全部 %1 个样本？在列表中按 Ctrl+Z 可恢复。</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="166"/>
        <source>Export the samples</source>
        <translation>导出样本</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="167"/>
        <source>Markdown (*.md);;Text (*.txt)</source>
        <translation>Markdown (*.md);;文本 (*.txt)</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="173"/>
        <source>The samples could not be exported</source>
        <translation>无法导出样本</translation>
    </message>
    <message>
        <location filename="../results_actions.cpp" line="184"/>
        <source>%1 could not be written: %2</source>
        <translation>无法写入 %1：%2</translation>
    </message>
</context>
<context>
    <name>RunSettings</name>
    <message>
        <location filename="../run_settings.cpp" line="65"/>
        <source>temperature %1, top-k %2, top-p %3, penalty %4, %5 sampler, %6 samples</source>
        <translation>温度 %1，top-k %2，top-p %3，重复惩罚 %4，%5采样器，%6 个样本</translation>
    </message>
    <message>
        <location filename="../run_settings.cpp" line="71"/>
        <source>cached</source>
        <translation>缓存</translation>
    </message>
    <message>
        <location filename="../run_settings.cpp" line="72"/>
        <source>standard</source>
        <translation>标准</translation>
    </message>
    <message>
        <location filename="../run_settings.cpp" line="74"/>
        <source>seed %1</source>
        <translation>种子 %1</translation>
    </message>
    <message>
        <location filename="../run_settings.cpp" line="75"/>
        <source>new seed</source>
        <translation>每次新种子</translation>
    </message>
    <message>
        <location filename="../run_settings.cpp" line="76"/>
        <source>reads the whole draft</source>
        <translation>读取整篇草稿</translation>
    </message>
    <message>
        <location filename="../run_settings.cpp" line="77"/>
        <source>reads the last line</source>
        <translation>读取最后一行</translation>
    </message>
</context>
<context>
    <name>SettingsDialog</name>
    <message>
        <location filename="../settings_dialog.cpp" line="42"/>
        <source>Generation settings</source>
        <translation>生成设置</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="49"/>
        <source>Temperature</source>
        <translation>温度</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="49"/>
        <source>Below 1 the samples keep to likely words; above 1 they take more chances.</source>
        <translation>小于 1 时样本更稳妥，多用常见的字词；大于 1 时更大胆。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="53"/>
        <source>Top-k</source>
        <translation>Top-k</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="53"/>
        <source>Each word is drawn from this many likeliest ones (0: from all).</source>
        <translation>每个字只从最可能的这么多个中抽取（0：不限）。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="58"/>
        <source>Top-p</source>
        <translation>Top-p</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="58"/>
        <source>Only the likeliest words that together make up this share (0: off).</source>
        <translation>只从合计占这一比例的最可能的字中抽取（0：关闭）。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="64"/>
        <source>Repetition penalty</source>
        <translation>重复惩罚</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="64"/>
        <source>Above 1, words already in the text become less likely to come again.</source>
        <translation>大于 1 时，文中已有的字不易再次出现。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="67"/>
        <source>Standard</source>
        <translation>标准</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="68"/>
        <source>Cached</source>
        <translation>缓存</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="69"/>
        <source>Sampler</source>
        <translation>采样器</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="69"/>
        <source>The standard sampler never writes [UNK] and applies the penalty; the cached one is quicker but stops at the end of the model&apos;s context.</source>
        <translation>标准采样器不会写出 [UNK]，并使用重复惩罚；缓存采样器更快，但写到模型上下文的尽头就停止。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="74"/>
        <source>Samples per run</source>
        <translation>每次生成的样本数</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="94"/>
        <source>Automatic</source>
        <translation>自动</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="95"/>
        <source>Threads</source>
        <translation>线程数</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="95"/>
        <source>Compute threads for a run. Automatic takes one per physical core, which leaves the other programs room; the samples are the same at every count.</source>
        <translation>生成时使用的计算线程数。“自动”按每个物理核心一个线程，给其他程序留出余地；无论线程数多少，样本都相同。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="74"/>
        <source>How many samples each Start writes.</source>
        <translation>每按一次 Start 写出多少个样本。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="75"/>
        <source>Fixed seed</source>
        <translation>固定种子</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="84"/>
        <source>Seed</source>
        <translation>种子</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="84"/>
        <source>With a fixed seed the same prompt and settings give the same samples every time; otherwise each run is new.</source>
        <translation>种子固定时，相同的提示和设置每次得到相同的样本；否则每次都不同。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="87"/>
        <source>The last line</source>
        <translation>最后一行</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="88"/>
        <source>The whole draft</source>
        <translation>整篇草稿</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="89"/>
        <source>The model reads</source>
        <translation>模型读取</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="89"/>
        <source>The whole draft: as much of its end as leaves room for the new words in the model&apos;s context.</source>
        <translation>整篇草稿：从结尾起，读取模型上下文中给新字留出空间后所能容纳的部分。</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="114"/>
        <source>Careful</source>
        <translation>稳妥</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="115"/>
        <source>Balanced</source>
        <translation>平衡</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="116"/>
        <source>Bold</source>
        <translation>奔放</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="129"/>
        <source>Command line</source>
        <translation>命令行</translation>
    </message>
    <message>
        <location filename="../settings_dialog.cpp" line="130"/>
        <source>Writes the same samples in a terminal, the draft saved as draft.txt (with a fixed seed, the very same).</source>
        <translation>在终端中写出同样的样本（草稿另存为 draft.txt；固定种子时完全相同）。</translation>
    </message>
</context>
<context>
    <name>SingleWindow</name>
    <message>
        <location filename="../single_window.cpp" line="59"/>
        <source>process %1 on %2</source>
        <translation>%2 上的进程 %1</translation>
    </message>
</context>
<context>
    <name>VariantController</name>
    <message>
        <location filename="../variant_controller.cpp" line="59"/>
        <source>None of the model variants could be loaded. Put a model directory (config.json, model.safetensors or pytorch_model.bin, vocab.txt) at %1, or download one with &quot;plumaris-cli pull OWNER/NAME --variant %2&quot;.</source>
        <translation>没有一个模型变体能够加载。请把模型目录（config.json、model.safetensors 或 pytorch_model.bin、vocab.txt）放到 %1，或用“plumaris-cli pull OWNER/NAME --variant %2”下载一个。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="95"/>
        <source>Loading %1 from %2 ...</source>
        <translation>正在从 %2 加载 %1……</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="164"/>
        <source>%1 has no model on this computer yet.</source>
        <translation>%1 在这台电脑上还没有模型。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="165"/>
        <source>The model of %1 could not be read.</source>
        <translation>无法读取 %1 的模型。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="166"/>
        <source>The window opens with the variant &quot;%1&quot;.</source>
        <translation>窗口改用变体“%1”打开。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="167"/>
        <source>The variant &quot;%1&quot; stays in use.</source>
        <translation>继续使用变体“%1”。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="169"/>
        <source>Use the small demo model that comes with Plumaris (below).</source>
        <translation>使用 Plumaris 自带的小型演示模型（见下方）。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="171"/>
        <source>Download a model for it from the model hub (below).</source>
        <translation>从模型中心为它下载一个模型（见下方）。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="173"/>
        <source>Download one from the model hub with &quot;plumaris-cli pull OWNER/NAME --variant %1&quot;.</source>
        <translation>用“plumaris-cli pull OWNER/NAME --variant %1”从模型中心下载一个。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="175"/>
        <source>Put a model directory of your own (config.json, model.safetensors or pytorch_model.bin, vocab.txt) at %1.</source>
        <translation>把您自己的模型目录（config.json、model.safetensors 或 pytorch_model.bin、vocab.txt）放到 %1。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="178"/>
        <source>Train one with &quot;plumaris-train --corpus FILE --variant %1&quot;.</source>
        <translation>用“plumaris-train --corpus FILE --variant %1”训练一个。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="179"/>
        <source>Ways forward:</source>
        <translation>可以这样做：</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="180"/>
        <source>The model variant could not be loaded</source>
        <translation>无法加载这个模型变体</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="186"/>
        <source>Your model of %1 in %2 could not be read; the demo model that comes with Plumaris can be used meanwhile.</source>
        <translation>无法读取你放在 %2 的 %1 模型；在修好之前可以先使用 Plumaris 自带的演示模型。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="189"/>
        <source>Use the demo model</source>
        <translation>使用演示模型</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="194"/>
        <source>Plumaris can download a model for %1 from the model hub: %2 (%3).</source>
        <translation>Plumaris 可以从模型仓库为 %1 下载模型：%2（%3）。</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="195"/>
        <location filename="../variant_controller.cpp" line="225"/>
        <source>about %1 MB</source>
        <translation>约 %1 MB</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="196"/>
        <source>Download</source>
        <translation>下载</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="223"/>
        <source>Download a full model for %1 (%2, %3)...</source>
        <translation>为 %1 下载完整模型（%2，%3）……</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="241"/>
        <source>%1 · %2 M parameters · %3</source>
        <translation>%1 · %2 M 参数 · %3</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="244"/>
        <source>demo</source>
        <translation>演示模型</translation>
    </message>
    <message>
        <location filename="../variant_controller.cpp" line="245"/>
        <source>%1: %2 M parameters, %3, %4 tokenizer, context %5, %6</source>
        <translation>%1：%2 M 参数，%3，%4 分词器，上下文 %5，%6</translation>
    </message>
    <message>
        <source>WordPiece</source>
        <translation>WordPiece</translation>
    </message>
    <message>
        <source>byte-level BPE</source>
        <translation>字节级 BPE</translation>
    </message>
</context>
<context>
    <name>main</name>
    <message>
        <location filename="../main.cpp" line="42"/>
        <source>Plumaris cannot start</source>
        <translation>Plumaris 无法启动</translation>
    </message>
    <message>
        <location filename="../main.cpp" line="44"/>
        <source>The window could not be set up. The details say why.</source>
        <translation>无法建立窗口。详细信息中说明了原因。</translation>
    </message>
    <message>
        <location filename="../main.cpp" line="28"/>
        <source>Plumaris is already open: its window is brought to the front.</source>
        <translation>Plumaris 已经打开：它的窗口已移到最前。</translation>
    </message>
</context>
<context>
    <name>LengthNotes</name>
    <message>
        <source>Longer than the model's context of %1 positions: the cached sampler stops at the context's end, and every sample is kept.</source>
        <translation>超过模型的上下文（%1 个位置）：缓存采样器在上下文末尾停止，每个样本都保留。</translation>
    </message>
    <message>
        <source>Longer than the model's context of %1 positions: past it, the standard sampler reads the last %2 tokens at each step, which is slower; every sample is kept.</source>
        <translation>超过模型的上下文（%1 个位置）：超出之后，标准采样器每一步读取最后 %2 个词元，速度较慢；每个样本都保留。</translation>
    </message>
</context>
</TS>
