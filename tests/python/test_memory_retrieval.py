"""What the memory finds for a question, over facts on real packages, a manual page and
sentences in several scripts: words with punctuation or a possessive around them still match,
short words do not match inside longer ones (but do in scripts written without spaces), "C++",
"C#" and an emoji are words of their own, and query_facts and the contexts rank by how well
each fact matches. Checked where a user meets it: query_facts, build_context, a grounded call
to the scripted fake provider (which logs the context it is sent), and a memory saved and
loaded again."""
import json

import pytest

from inference_support import MODEL_ID, home, openai_reply, remote  # noqa: F401

# (package, source package, version, maintainer, license, Debian's short description)
PACKAGES = [
    ("libc6", "glibc", "2.36-9", "GNU Libc Maintainers", "LGPL-2.1+",
     "GNU C Library: Shared libraries"),
    ("libssl3", "openssl", "3.0.11-1", "Debian OpenSSL Team", "Apache-2.0",
     "Secure Sockets Layer toolkit - shared libraries"),
    ("zlib1g", "zlib", "1:1.2.13", "Mark Brown", "Zlib", "compression library - runtime"),
    ("bash", "bash", "5.2.15-2", "Matthias Klose", "GPL-3+", "GNU Bourne Again SHell"),
    ("coreutils", "coreutils", "9.1-1", "Michael Stone", "GPL-3+", "GNU core utilities"),
    ("tar", "tar", "1.34+dfsg-1.2", "Janos Lenart", "GPL-3+",
     "GNU version of the tar archiving utility"),
    ("gzip", "gzip", "1.12-1", "Milan Kupcevic", "GPL-3+", "GNU compression utilities"),
    ("openssh-client", "openssh", "1:9.2p1-2", "Debian OpenSSH Maintainers", "BSD-2-clause",
     "secure shell (SSH) client, for secure access to remote machines"),
    ("git", "git", "1:2.39.2-1", "Jonathan Nieder", "GPL-2",
     "fast, scalable, distributed revision control system"),
    ("python3.11", "python3.11", "3.11.2-6", "Matthias Klose", "PSF-2.0",
     "Interactive high-level object-oriented language (version 3.11)"),
    ("perl-base", "perl", "5.36.0-7", "Niko Tyni", "Artistic", "minimal Perl system"),
    ("libxml2", "libxml2", "2.9.14+dfsg-1.3", "Debian XML/SGML Group", "MIT",
     "GNOME XML library"),
    ("libsqlite3-0", "sqlite3", "3.40.1-2", "Laszlo Boszormenyi", "public-domain",
     "SQLite 3 shared library"),
    ("libpng16-16", "libpng1.6", "1.6.39-2", "Anibal Monsalve Salazar", "libpng",
     "PNG library - runtime (version 1.6)"),
    ("libjpeg62-turbo", "libjpeg-turbo", "1:2.1.5-2", "Ondřej Surý", "BSD-3-clause",
     "libjpeg-turbo JPEG runtime library"),
    ("libzstd1", "libzstd", "1.5.4+dfsg2-5", "RPM packaging team", "BSD-3-clause",
     "fast lossless compression algorithm"),
    ("liblzma5", "xz-utils", "5.4.1-0.2", "Sebastian Andrzej Siewior", "public-domain",
     "XZ-format compression library"),
    ("libcurl4", "curl", "7.88.1-10", "Alessandro Ghedini", "curl",
     "easy-to-use client-side URL transfer library (OpenSSL flavour)"),
    ("ca-certificates", "ca-certificates", "20230311", "Julien Cristau", "MPL-2.0",
     "Common CA certificates"),
    ("libgnutls30", "gnutls28", "3.7.9-2", "Debian GnuTLS Maintainers", "LGPL-2.1+",
     "GNU TLS library - main runtime library"),
    ("libidn2-0", "libidn2", "2.3.3-1", "Debian Libidn team", "LGPL-3+",
     "Internationalized domain names (IDNA2008/TR46) library"),
    ("libnghttp2-14", "nghttp2", "1.52.0-1", "Tomasz Buchert", "MIT",
     "library implementing HTTP/2 protocol (shared library)"),
    ("librtmp1", "rtmpdump", "2.4+20151223", "Debian Multimedia Maintainers", "LGPL-2.1",
     "toolkit for RTMP streams (shared library)"),
    ("libssh2-1", "libssh2", "1.10.0-3", "Nicolas Mora", "BSD-3-clause",
     "SSH2 client-side library"),
    ("libpsl5", "libpsl", "0.21.2-1", "Tim Rühsen", "MIT",
     "Library for Public Suffix List (shared libraries)"),
    ("libbrotli1", "brotli", "1.0.9-2", "Tomasz Buchert", "MIT",
     "library implementing brotli encoder and decoder (shared libraries)"),
    ("libgssapi-krb5-2", "krb5", "1.20.1-2", "Sam Hartman", "MIT",
     "MIT Kerberos runtime libraries - krb5 GSS-API Mechanism"),
    ("libldap-2.5-0", "openldap", "2.5.13+dfsg-5", "Debian OpenLDAP Maintainers", "OLDAP-2.8",
     "OpenLDAP libraries"),
    ("wget", "wget", "1.21.3-1", "Noël Köthe", "GPL-3+",
     "retrieves files from the web"),
    ("curl", "curl", "7.88.1-10", "Alessandro Ghedini", "curl",
     "command line tool for transferring data with URL syntax"),
    ("nginx", "nginx", "1.22.1-9", "Debian Nginx Maintainers", "BSD-2-clause",
     "small, powerful, scalable web/proxy server"),
]


def package_fact(name, source, version, maintainer, license_, description):
    return (name, f"{description}; source package {source}, version {version}, maintained by "
                  f"{maintainer}, license {license_}")


LIBCURL4 = package_fact(*PACKAGES[17])
LIBSSL3 = package_fact(*PACKAGES[1])
ZLIB1G_PACKAGE = package_fact(*PACKAGES[2])
ZLIB1G_LICENSE = ("zlib1g", "zlib1g (upstream zlib): License Zlib")


def packages(rt):
    """31 package facts of about 40 tokens, the libcurl4 one in the middle."""
    for row in PACKAGES:
        rt.add_fact(*package_fact(*row), "pattern")


def tools(rt):
    """The libssl3 fact, then 120 facts whose words hold "in", "one" and "use" inside longer
    words."""
    rt.add_fact(*LIBSSL3, "pattern")
    for i in range(120):
        rt.add_fact(f"tool{i:03}", "a user interface for phones, info: none; License MIT",
                    "pattern")


def licenses(count):
    """`count` facts that match "license" alike, then the zlib1g one, which matches every
    word of "zlib1g license"."""
    def fill(rt):
        for i in range(count):
            rt.add_fact(f"pkg{i}", f"pkg{i} (upstream pkg{i}): License GPL-2+", "pattern")
        rt.add_fact(*ZLIB1G_LICENSE, "pattern")
    return fill


APPLES = ("breakfast", "\u6211\u6bcf\u5929\u65e9\u4e0a\u5403\u82f9\u679c\u548c\u9999\u8549")
BANANAS = ("\u671d\u3054\u306f\u3093",
           "\u79c1\u306f\u6bce\u671d\u308a\u3093\u3054\u3068\u30d0\u30ca\u30ca\u3092"
           "\u98df\u3079\u307e\u3059")
SEOUL = ("\uc9c1\uc7a5", "\ub098\ub294 \uc11c\uc6b8\uc5d0\uc11c \uc77c\ud55c\ub2e4")


def sentences(rt):
    """Sentences in Chinese, Japanese and Korean, then the 31 package facts, which hold more
    tokens than a small window leaves to facts."""
    for fact in (APPLES, BANANAS, SEOUL):
        rt.add_fact(*fact, "pattern")
    packages(rt)


CPP = ("orders", "The order service is written in C++ and built with CMake.")
CSHARP = ("invoices", "The invoice tool is a C# program.")


def languages(rt):
    """Facts on C++, vitamin C, C# and the note C, in that order (ties go to the last)."""
    for fact in (CPP, ("diet", "Oranges are rich in vitamin C."), CSHARP,
                 ("piano", "The piece opens on the note C.")):
        rt.add_fact(*fact, "pattern")


GZIP_KEEP = ("gzip -k --keep", "Keep (don't delete) input files during compression.")
MANUAL_TOOLS = ["tar", "cpio", "make", "sort", "split", "paste", "join", "comm", "diff", "patch"]


def manual(rt):
    """The gzip option, then 60 long facts (about 300 tokens each) that hold the question's
    common words "how", "can", "make", "the", "input" and "files", so that their word overlap
    is higher than the gzip fact's."""
    rt.add_fact(*GZIP_KEEP, "pattern")
    for i in range(60):
        tool = MANUAL_TOOLS[i % len(MANUAL_TOOLS)]
        rt.add_fact(f"{tool} notes {i}",
                    (f"How {tool} reads the input files it is given, and how the order of "
                     f"those files can make the output differ; section {i}. ") * 9, "pattern")


HEART = ("weekend", "I \u2764\ufe0f Paris in the spring")


def emoji(rt):
    """A fact that holds the heart emoji, then one that holds the sun (both end in the same
    variation selector)."""
    rt.add_fact(*HEART, "pattern")
    rt.add_fact("weather", "sunny day \u2600\ufe0f outside", "pattern")


# (memory, question, the fact it asks for), where the asked fact is the best match of all.
BEST = [
    (sentences, "\u82f9\u679c", APPLES),
    (sentences, "\u30d0\u30ca\u30ca", BANANAS),
    (sentences, "\uc11c\uc6b8", SEOUL),
    (languages, "C++", CPP),
    (languages, "C#", CSHARP),
    (manual, "How can I make gzip keep the input files?", GZIP_KEEP),
    (emoji, "\u2764\ufe0f", HEART),
]
# (memory, question, the fact it asks for)
QUESTIONS = [
    (packages, "Where is the source of libcurl4?", LIBCURL4),
    (packages, "Who packages libcurl4!", LIBCURL4),
    (packages, "What is libcurl4's license", LIBCURL4),
    (packages, "What is libcurl4\u2019s license?", LIBCURL4),
    (packages, "\u00bfQui\u00e9n mantiene \u00ablibcurl4\u00bb?", LIBCURL4),
    (packages, "Which license does zlib1g have?", ZLIB1G_PACKAGE),
    (tools, "What license does libssl3 use", LIBSSL3),
    (licenses(20), "zlib1g license", ZLIB1G_LICENSE),
    *BEST,
]
IDS = [question for _, question, _ in QUESTIONS]


def listed(fact):
    """How a context lists the fact, after its id and tag."""
    return f"{fact[0]}: {fact[1]}"


def fresh(kel, fill):
    rt = kel.KelRuntime()
    fill(rt)
    return rt


@pytest.mark.parametrize("fill,question,fact", QUESTIONS, ids=IDS)
def test_query_facts_finds_the_asked_fact(kel, fill, question, fact):
    ranked = json.loads(fresh(kel, fill).query_facts(question))
    assert fact in [(f["subject"], f["body"]) for f in ranked]
    scores = [f["confidence"] for f in ranked]
    assert scores == sorted(scores, reverse=True)


@pytest.mark.parametrize("fill,question,fact", QUESTIONS, ids=IDS)
def test_build_context_lists_the_asked_fact(kel, fill, question, fact):
    """An 8,192-token window leaves 1,000 tokens to facts, fewer than the package and tool
    memories hold: the asked fact must be among those that win them."""
    assert listed(fact) in fresh(kel, fill).build_context(question, 8192)


@pytest.mark.parametrize("fill,question,fact", BEST, ids=[question for _, question, _ in BEST])
@pytest.mark.parametrize("window", [4096, 32768])
def test_build_context_lists_the_best_fact_when_the_budget_takes_few(kel, fill, question, fact,
                                                                     window):
    """A 4,096-token window lists the best fact alone; a 32,768-token one leaves 5,734 tokens
    to facts, room for 19 of the manual's long facts."""
    assert listed(fact) in fresh(kel, fill).build_context(question, window)


def test_an_emoji_finds_only_the_fact_that_holds_it(kel):
    rt = fresh(kel, emoji)
    found = [(f["subject"], f["body"]) for f in json.loads(rt.query_facts("\u2764\ufe0f"))]
    assert found == [HEART]
    assert json.loads(rt.query_facts("\ufe0f")) == []


@pytest.mark.parametrize("fill,question,fact", QUESTIONS, ids=IDS)
@pytest.mark.parametrize("window,max_tokens", [(2048, 1024), (4096, 2048)])
def test_a_grounded_call_sends_the_asked_fact(kel, remote, fill, question, fact, window,
                                              max_tokens):
    """The window less the answer leaves about 450 and 970 tokens to facts."""
    provider = remote([openai_reply("ok")], context_length=window)
    rt = fresh(kel, fill)
    assert rt.infer_with_context(question, MODEL_ID, max_tokens) == "ok"
    sent = json.loads(provider.requests()[-1]["body"])["messages"]
    assert [m["role"] for m in sent] == ["system", "user"]
    assert sent[1]["content"] == question
    assert listed(fact) in sent[0]["content"]


@pytest.mark.parametrize("k,count,results", [(10, 12, 10), (20, 12, 13), (3, 12, 3)])
def test_query_facts_gives_up_to_k_results(kel, k, count, results):
    rt = fresh(kel, licenses(count))
    ranked = json.loads(rt.query_facts("zlib1g license", k))
    assert len(ranked) == results
    assert ranked[0]["subject"] == "zlib1g"
    # Equal matches keep the order in which the facts were added.
    assert [f["subject"] for f in ranked[1:]] == [f"pkg{i}" for i in range(results - 1)]


@pytest.mark.parametrize("fill", [packages, tools, licenses(20), sentences, languages, manual,
                                  emoji])
def test_a_loaded_memory_ranks_as_the_saved_one(kel, tmp_path, fill):
    saved = fresh(kel, fill)
    path = tmp_path / "memory.json"
    saved.persist_memory(str(path))
    loaded = kel.KelRuntime()
    loaded.load_memory(str(path))
    for _, question, _ in QUESTIONS:
        for k in (5, 40):
            assert loaded.query_facts(question, k) == saved.query_facts(question, k), question
