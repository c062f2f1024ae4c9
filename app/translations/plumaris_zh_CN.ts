<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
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
    <name>MainWindow</name>
    <message>
        <location filename="../main_window.cpp" line="93"/>
        <source>The saved work could not be read; it was kept as %1 and the window starts afresh.</source>
        <translation>保存的工作无法读取，已另存为 %1，窗口从空白开始。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="131"/>
        <source>Your work could not be saved to %1: %2</source>
        <translation>无法把你的工作保存到 %1：%2</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="167"/>
        <source>Loading %1 from %2 ...</source>
        <translation>正在从 %2 加载 %1……</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="218"/>
        <source>To use a model of your own for this variant, put its directory (config.json, model.safetensors or pytorch_model.bin, vocab.txt) at %1</source>
        <translation>要为这个变体使用自己的模型，请把模型目录（含 config.json、model.safetensors 或 pytorch_model.bin、vocab.txt）放在 %1</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="224"/>
        <source>Or download one from the model hub with &quot;plumaris-cli pull OWNER/NAME --variant %1&quot;, or train one with &quot;plumaris-train --corpus FILE --variant %1&quot;.</source>
        <translation>也可以用“plumaris-cli pull OWNER/NAME --variant %1”从模型仓库下载一个，或用“plumaris-train --corpus FILE --variant %1”训练一个。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="228"/>
        <source>The variant &quot;%1&quot; stays in use.</source>
        <translation>继续使用变体“%1”。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="229"/>
        <source>The model variant could not be loaded</source>
        <translation>无法加载这个模型变体</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="235"/>
        <source>Plumaris can download a model for %1 from the model hub: %2 (%3).</source>
        <translation>Plumaris 可以从模型仓库为 %1 下载模型：%2（%3）。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="237"/>
        <source>Download</source>
        <translation>下载</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="66"/>
        <source>The model could not be downloaded</source>
        <translation>无法下载模型</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="263"/>
        <source>%1: %2 M parameters, %3, context %4, %5</source>
        <translation>%1：%2 M 参数，%3，上下文 %4，%5</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="275"/>
        <source>The run starts as soon as %1 is loaded ...</source>
        <translation>%1 加载完成后即开始生成……</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="288"/>
        <source>Nothing to continue</source>
        <translation>没有可续写的内容</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="289"/>
        <source>The last line of the prompt is empty or holds nothing the model can read. Write the text to continue on the last line.</source>
        <translation>提示的最后一行是空的，或者没有模型能读的内容。请把要续写的文字写在最后一行。</translation>
    </message>
    <message>
        <location filename="../main_window.cpp" line="400"/>
        <source>Generation failed</source>
        <translation>生成失败</translation>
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
</context>
<context>
    <name>main</name>
    <message>
        <location filename="../main.cpp" line="29"/>
        <source>Plumaris cannot start</source>
        <translation>Plumaris 无法启动</translation>
    </message>
</context>
</TS>
