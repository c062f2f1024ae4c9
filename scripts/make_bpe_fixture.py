#!/usr/bin/python3
"""Writes tests/fixtures/gpt2_tokenizer/encodings.json: GPT-2's token ids of a table of texts.

Run by hand: /usr/bin/python3 scripts/make_bpe_fixture.py
It needs Debian's python3-regex. When vocab.json and merges.txt are not yet in
tests/fixtures/gpt2_tokenizer it downloads them from the model hub repository
openai-community/gpt2 at the commit named below (MIT licence), and checks
their git blob ids against the hub's.

The ids come from GPT-2's byte-level BPE written here from the published
algorithm (bytes to characters, the pre-tokenization pattern, merges by rank),
independent of the C++ tokenizer. When the tiktoken package is importable (for
instance from a venv made with --system-site-packages and `pip install
tiktoken`), the script encodes every text with it as well, from the same two
files, and stops when the two disagree. Nothing at build, test or run time
runs this script.
"""
import hashlib
import json
import os
import sys
import urllib.request

import regex

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "gpt2_tokenizer")
REPOSITORY = "openai-community/gpt2"
COMMIT = "607a30d783dfa663caf39e06633721c8d4cfcd7e"
# The hub's git blob id of each file at that commit.
FILES = {
    "vocab.json": "1f1d9aaca301414e7f6c9396df506798ff4eb9a6",
    "merges.txt": "226b0752cac7789c48f0cb3ec53eda48b7be36cc",
}
END_OF_TEXT = "<|endoftext|>"
PATTERN = regex.compile(r"""'s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+""")

PROSE = ("The river had frozen early that winter, and by the first week of December the children of the valley "
         "were skating from the mill to the old stone bridge. Their parents watched from the bank, stamping their "
         "feet against the cold, and argued about whether the ice would hold until the new year. Nobody, it turned "
         "out, had thought to ask the miller, who had kept a record of the river for forty-two years.")

# (name, text): every kind of piece the pattern makes, and texts whose tokens
# end inside a UTF-8 character.
TEXTS = [
    ("empty", ""),
    ("prose", PROSE),
    ("prose_paragraphs", "The first paragraph ends here.\n\nThe second one starts after a blank line.\n"),
    ("code", "def bpe(token):\n    word = tuple(token)\n    if not pairs:\n        return token  # done\n"
             "\tx = {'a': [1, 2.5e-3], \"b\": None}\n"),
    ("c_code", "int main(int argc, char** argv) {\n\treturn argc > 1 ? 0 : -1;\n}\n"),
    ("trailing_spaces", "Hello world   "),
    ("space_runs", "a  b   c    d\t\te \t f"),
    ("newlines", "line one\nline two\r\nline three\n\n\n"),
    ("whitespace_only", " \t\n  \n\t"),
    ("leading_spaces", "   indented text"),
    ("single_space", " "),
    ("vertical_tab_and_next_line", "a\x0bb\x0c c\x85d\u2028e"),
    ("no_break_spaces", "100\u00a0km and\u3000ideographic\u2009thin"),
    ("contractions", "I'm sure they'll say it's what we'd've done; you're right, we've seen John's car."),
    ("contractions_upper", "DON'T SAY IT'S OVER, WE'LL SEE. 'S 'T 'RE"),
    ("contraction_pieces", "'s't're've'm'll'd ' '' 'x"),
    ("numbers", "In 1984 there were 3.14159 apples, 1,000,000 pears and 0x1F bytes: 12345678901234567890."),
    ("other_digits", "Arabic-Indic \u0663\u0664\u0665, Devanagari \u0967\u0968, fullwidth \uff11\uff12, \u00bd and \u2460"),
    ("punctuation_runs", "Wait...what?!! --- (really) [sure] {ok} <tag/> @user #hash $5 %50 ^_^ ~/path |pipe|"),
    ("chinese", "我们再次哭泣。天地之间，星辰闪烁！你好的是中国人"),
    ("chinese_mixed", "GPT-2 在中文上用字节：每个汉字三个字节，常常分成两个词元。"),
    ("japanese_korean", "こんにちは世界。カタカナ。한국어 문장입니다."),
    ("emoji", "I love it 😀😃 and 👍🏽 and 👨‍👩‍👧 and 🇫🇷 and ❤️"),
    ("emoji_alone", "🤖"),
    ("accents", "café naïve résumé Ångström e\u0301 cafe\u0301"),
    ("scripts", "Привет мир. Γειά σου. مرحبا بالعالم. नमस्ते दुनिया. שלום"),
    ("astral_letters", "\U0001d400\U0001d401 math and \U00010330\U00010331 gothic"),
    ("end_of_text", "First document.<|endoftext|>Second document."),
    ("end_of_text_spaced", "end <|endoftext|> start\n<|endoftext|><|endoftext|>"),
    ("end_of_text_only", "<|endoftext|>"),
    ("end_of_text_partial", "<|endoftext| and <|endoftext and |endoftext|>"),
    ("control_characters", "bell\x07 null\x00 escape\x1b[0m unit\x1fseparators \x1c\x1d"),
    ("long_word", "Pneumonoultramicroscopicsilicovolcanoconiosis antidisestablishmentarianism"),
    ("repeated_letters", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa zzzzzzzzzzzzz"),
    # One piece thousands of bytes long: merging must not depend on pieces being short.
    ("long_letter_run", "a" * 3001),
    ("long_ideograph_run", "天地人你好的是中国" * 150),
]


def bytes_to_unicode():
    """GPT-2's table: printable Latin-1 bytes stand for themselves, the rest
    for the characters from U+0100 on, in byte order."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, map(chr, cs)))


class ReferenceBpe:
    """GPT-2's encoder as published: merge every occurrence of the lowest-ranked pair until none is left."""

    def __init__(self, vocab_path, merges_path):
        with open(vocab_path, encoding="utf-8") as f:
            self.encoder = json.load(f)
        with open(merges_path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        merges = [tuple(line.split()) for line in lines[1:] if line]
        self.ranks = dict(zip(merges, range(len(merges))))
        self.byte_encoder = bytes_to_unicode()

    def bpe(self, token):
        word = tuple(token)
        while len(word) > 1:
            pairs = set(zip(word, word[1:]))
            bigram = min(pairs, key=lambda pair: self.ranks.get(pair, float("inf")))
            if bigram not in self.ranks:
                break
            first, second = bigram
            merged = []
            i = 0
            while i < len(word):
                if i < len(word) - 1 and word[i] == first and word[i + 1] == second:
                    merged.append(first + second)
                    i += 2
                else:
                    merged.append(word[i])
                    i += 1
            word = tuple(merged)
        return word

    def encode(self, text):
        ids = []
        for k, part in enumerate(text.split(END_OF_TEXT)):
            if k > 0:
                ids.append(self.encoder[END_OF_TEXT])
            for piece in PATTERN.findall(part):
                chars = "".join(self.byte_encoder[b] for b in piece.encode("utf-8"))
                ids.extend(self.encoder[t] for t in self.bpe(chars))
        return ids

    def decode(self, ids):
        decoder = {v: k for k, v in self.encoder.items()}
        byte_decoder = {v: k for k, v in self.byte_encoder.items()}
        return bytes(byte_decoder[c] for i in ids for c in decoder[i]).decode("utf-8", errors="replace")


def git_blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


def ensure_files():
    for name, blob in FILES.items():
        path = os.path.join(ROOT, name)
        if not os.path.exists(path):
            url = f"https://huggingface.co/{REPOSITORY}/resolve/{COMMIT}/{name}"
            print(f"downloading {url}")
            with urllib.request.urlopen(url) as response:
                data = response.read()
            if git_blob_id(data) != blob:
                sys.exit(f"{url}: git blob id {git_blob_id(data)}, expected {blob}")
            with open(path + ".part", "wb") as f:
                f.write(data)
            os.replace(path + ".part", path)
        with open(path, "rb") as f:
            if git_blob_id(f.read()) != blob:
                sys.exit(f"{path} is not the file of {REPOSITORY} at {COMMIT}")


def tiktoken_encoder():
    try:
        import tiktoken
        from tiktoken.load import data_gym_to_mergeable_bpe_ranks
    except ImportError:
        print("tiktoken is not importable: no second reference")
        return None
    ranks = data_gym_to_mergeable_bpe_ranks(os.path.join(ROOT, "merges.txt"), os.path.join(ROOT, "vocab.json"))
    encoding = tiktoken.Encoding(name="gpt2-fixture", pat_str=PATTERN.pattern, mergeable_ranks=ranks,
                                 special_tokens={END_OF_TEXT: 50256})
    print(f"checking against tiktoken {tiktoken.__version__}")
    return lambda text: encoding.encode(text, allowed_special="all")


def main():
    os.makedirs(ROOT, exist_ok=True)
    ensure_files()
    reference = ReferenceBpe(os.path.join(ROOT, "vocab.json"), os.path.join(ROOT, "merges.txt"))
    second = tiktoken_encoder()
    cases = []
    for name, text in TEXTS:
        ids = reference.encode(text)
        if second is not None and second(text) != ids:
            sys.exit(f"{name}: the published algorithm gives {ids}, tiktoken {second(text)}")
        if reference.decode(ids) != text:
            sys.exit(f"{name}: the ids do not decode to the text")
        cases.append({"name": name, "text": text, "ids": ids})
    header = {
        "source": f"{REPOSITORY} at {COMMIT}: vocab.json and merges.txt",
        "script": "scripts/make_bpe_fixture.py",
        "regex": regex.__version__,
    }
    path = os.path.join(ROOT, "encodings.json")
    with open(path + ".part", "w", encoding="utf-8") as f:
        # One case a line, so that a change shows as the cases it touches.
        f.write(json.dumps(header, ensure_ascii=True)[:-1] + ',\n "cases": [\n')
        f.write(",\n".join("  " + json.dumps(c, ensure_ascii=True) for c in cases))
        f.write("\n ]\n}\n")
    os.replace(path + ".part", path)
    print(f"wrote {len(cases)} cases to {os.path.normpath(path)}")


if __name__ == "__main__":
    main()
