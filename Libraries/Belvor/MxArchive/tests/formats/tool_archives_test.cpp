// Archives of whole folders as real tools make them, read by the factory and extracted to disk:
// the "./" entry that bsdtar and GNU tar write first, nameless entries that never end a
// listing, the Unix modes of extracted files, zip -y links, and sparse TAR members (every
// form GNU tar and bsdtar write), also read front to back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "FormatTestSupport.h"
#include "MxArchive/MxArchiveOptions.h"
#include "MxArchive/MxItemOptions.h"
#include "MxArchive/MxSHLink.h"

using namespace fmttest;
namespace fs = std::filesystem;

namespace {

// A small tree: a file at the top, one in a sub-folder and an empty folder.
void makeTree(const std::string& root) {
  fs::create_directories(root + "/sub/deep");
  fs::create_directories(root + "/empty");
  ziptest::writeFile(root + "/top.txt", "top level");
  ziptest::writeFile(root + "/sub/deep/inner.txt", std::string(5000, 'x'));
}

// Extracts every item with paths into out; answers the count the call reported.
uint32_t extractAll(Fixture& f, MxExtractArchiveFile* file, const std::string& out) {
  fs::create_directories(out);
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 0);
  return file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, options.get(), nullptr, 7);
}

std::vector<std::string> paths(MxExtractArchive* reader) {
  std::vector<std::string> out;
  MxPtr<MxIterator> it;
  reader->createIterator(it, MxItemKind::Both, true, 0, 0);
  while (it && it->hasNext()) {
    MxString path;
    it->next()->getPath(path, nullptr, true);
    out.push_back(narrow(path.str()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// bsdtar and GNU tar started in the folder ("-C dir ... .") name the folder itself "./" first;
// bsdtar does the same in the ZIP form. The entry stands for the target folder: every other
// item is listed and extracted as it is.
TEST(ToolArchives, DotEntryOfTheStartFolderIsTheTargetItself) {
  Fixture f;
  const std::string tree = (f.dir / "tree");
  makeTree(tree);
  struct Case {
    const char* name;
    std::string command;
  } cases[] = {
      {"bsdtar.tar", "bsdtar -C " + tree + " -cf " + (f.dir / "bsdtar.tar") + " ."},
      {"gnu.tar", "tar -C " + tree + " -cf " + (f.dir / "gnu.tar") + " ."},
      {"pax.tar", "tar --format=pax -C " + tree + " -cf " + (f.dir / "pax.tar") + " ."},
      {"bsdtar.zip", "bsdtar --format zip -C " + tree + " -cf " + (f.dir / "bsdtar.zip") + " ."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh(c.command + " 2>/dev/null"), 0);
    MxPtr<MxExtractArchiveFile> file = openByPath(f, (f.dir / c.name));
    ASSERT_TRUE(file);
    const std::vector<std::string> listed = paths(readerOf(file.get()));
    EXPECT_EQ(listed, (std::vector<std::string>{"empty/", "sub/", "sub/deep/", "sub/deep/inner.txt",
                                                "top.txt"}));
    const std::string out = (f.dir / (std::string("out-") + c.name));
    EXPECT_EQ(extractAll(f, file.get(), out), 5u);
    EXPECT_EQ(diskFiles(out), diskFiles(tree));
    EXPECT_TRUE(fs::is_directory(out + "/empty"));
    // Front to back, as from a pipe: the "./" entry is no entry there either (it failed with
    // 104, a target outside the names the destination takes).
    MxPtr<MxArchiveOptionsCD> options;
    mxCreateArchiveOptions(options, 0);
    options->setFlags(options->getFlags() | MxArchiveOptionFlags::Sequential);
    MxPtr<MxExtractArchiveFile> sequential;
    mxOpenArchiveFile(sequential, f.session.get(), f.context.get(), wide(f.dir / c.name).c_str(), 255, options.get());
    ASSERT_TRUE(sequential);
    f.listener->ends.clear();
    const std::string front = (f.dir / (std::string("front-") + c.name));
    EXPECT_EQ(extractAll(f, sequential.get(), front), 5u);
    EXPECT_EQ(diskFiles(front), diskFiles(tree));
    EXPECT_TRUE(fs::is_directory(front + "/empty"));
    for (uint32_t status : f.listener->of(13)) EXPECT_EQ(status, 0u);
    EXPECT_FALSE(f.listener->of(13).empty());
  }
}

// An entry named only "." (a file) keeps its data under the tree's stand-in name; a bare "/"
// folder adds nothing. Neither ends the listing.
TEST(ToolArchives, NamelessEntriesNeverEndTheListing) {
  Fixture f;
  const std::string script = R"(
import tarfile, io, sys
with tarfile.open(sys.argv[1], "w", format=tarfile.GNU_FORMAT) as t:
    def add(name, data=None, kind=tarfile.REGTYPE):
        i = tarfile.TarInfo(name); i.type = kind
        if data is not None: i.size = len(data)
        t.addfile(i, io.BytesIO(data) if data is not None else None)
    add("/", kind=tarfile.DIRTYPE)
    add(".", b"dot data")
    add("./a.txt", b"first")
    add("b/c.txt", b"second")
)";
  const std::string path = (f.dir / "odd.tar");
  ziptest::writeFile((f.dir / "make.py"), script);
  ASSERT_EQ(sh("python3 " + (f.dir / "make.py") + " " + path), 0);
  MxPtr<MxExtractArchiveFile> file = openByPath(f, path);
  ASSERT_TRUE(file);
  EXPECT_EQ(paths(readerOf(file.get())), (std::vector<std::string>{"a.txt", "b/", "b/c.txt", "no_name"}));
  const std::string out = (f.dir / "out");
  extractAll(f, file.get(), out);
  EXPECT_EQ(fileText(out + "/a.txt"), "first");
  EXPECT_EQ(fileText(out + "/b/c.txt"), "second");
  EXPECT_EQ(fileText(out + "/no_name"), "dot data");
}

// Modes: a stored Unix mode gives the extracted file its permission bits (never set-user-id,
// set-group-id or sticky); a file without one gets 0666 less the umask, as any new file. Every
// file, a read-only one too, gets its stored modification time.
TEST(ToolArchives, ExtractedFilesTakeTheirStoredMode) {
  Fixture f;
  const std::string tree = f.dir / "tree";
  fs::create_directories(tree);
  const std::map<std::string, std::pair<mode_t, mode_t>> modes = {
      {"run.sh", {0755, 0755}}, {"private.txt", {0640, 0640}}, {"plain.txt", {0644, 0644}},
      {"setid", {06755, 0755}}, {"readonly.txt", {0444, 0444}}, {"shared.txt", {0666, 0666}}};
  for (const auto& [name, m] : modes) {
    ziptest::writeFile(tree + "/" + name, name);
    ::chmod((tree + "/" + name).c_str(), m.first);
    const struct timeval past[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimes((tree + "/" + name).c_str(), past);
  }
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"x.zip", "cd " + tree + " && zip -q -r " + (f.dir / "x.zip") + " ."},
      {"x.tar", "tar -C " + tree + " -cf " + (f.dir / "x.tar") + " ."},
      {"b.tar", "bsdtar -C " + tree + " -cf " + (f.dir / "b.tar") + " ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh(c.command), 0);
    MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / c.name);
    ASSERT_TRUE(file);
    const std::string out = f.dir / (std::string("out-") + c.name);
    EXPECT_EQ(extractAll(f, file.get(), out), modes.size());
    for (const auto& [name, m] : modes) {
      struct stat st {};
      ASSERT_EQ(::stat((out + "/" + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, m.second) << name;
      EXPECT_LE(std::abs(st.st_mtime - 1600000000), 2) << name;  // read-only files too
    }
  }
  // An archive of a host without Unix modes.
  ziptest::writeFile(f.dir / "dos.py",
                     "import zipfile, sys\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "  i = zipfile.ZipInfo('dos.txt'); i.create_system = 0; i.external_attr = 0x20\n"
                     "  z.writestr(i, b'from dos')\n");
  ASSERT_EQ(sh("python3 " + (f.dir / "dos.py") + " " + (f.dir / "dos.zip")), 0);
  MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / "dos.zip");
  ASSERT_TRUE(file);
  const std::string out = f.dir / "out-dos";
  EXPECT_EQ(extractAll(f, file.get(), out), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((out + "/dos.txt").c_str(), &st), 0);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
}

// zip -y stores a symbolic link as its target text: the reader knows it as a link to the item
// it names, and never to anything outside the archive.
TEST(ToolArchives, ZipSymbolicLinksAreLinks) {
  Fixture f;
  const std::string tree = f.dir / "tree";
  fs::create_directories(tree + "/sub");
  ziptest::writeFile(tree + "/short.txt", "link target");
  fs::create_symlink("short.txt", tree + "/sym");
  fs::create_symlink("../short.txt", tree + "/sub/up");
  fs::create_symlink("../../outside.txt", tree + "/escape");
  ASSERT_EQ(sh("cd " + tree + " && zip -q -r -y " + (f.dir / "l.zip") + " ."), 0);
  MxPtr<MxExtractArchiveFile> file = openByPath(f, f.dir / "l.zip");
  ASSERT_TRUE(file);
  MxExtractArchive* reader = readerOf(file.get());
  MxArchiveItem* target = reader->findItem(u"short.txt", MxItemKind::Files);
  ASSERT_NE(target, nullptr);
  for (const auto& [path, name, inside] : std::vector<std::tuple<std::u16string, std::string, bool>>{
           {u"sym", "short.txt", true}, {u"sub/up", "../short.txt", true}, {u"escape", "../../outside.txt", false}}) {
    SCOPED_TRACE(name);
    MxArchiveItem* item = reader->findItem(path.c_str(), MxItemKind::Files);
    ASSERT_NE(item, nullptr);
    EXPECT_NE(item->getFlags() & 0x4000, 0);
    auto* link = static_cast<MxSHLink*>(item->getInterface(MxIid::SHLink));
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->getLinkKind(), 1u);
    MxString text;
    EXPECT_EQ(link->getLinkPath(text), 1u);
    EXPECT_EQ(narrow(text.str()), name);
    EXPECT_EQ(link->resolveLink(false), inside ? target : nullptr);
  }
  // Followed links take their target's data; the one that leaves the archive is not written.
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, 0);
  options->setItemFlags(static_cast<uint16_t>(options->getItemFlags() | 0x10));
  const std::string out = f.dir / "out";
  fs::create_directories(out);
  file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, options.get(), nullptr, 7);
  EXPECT_EQ(fileText(out + "/sym"), "link target");
  EXPECT_EQ(fileText(out + "/sub/up"), "link target");
  EXPECT_FALSE(fs::exists(out + "/escape"));
  EXPECT_FALSE(fs::exists(f.dir / "outside.txt"));
}

// Sparse files as GNU tar writes them (old GNU form, PAX 0.0, 0.1 and 1.0) and as bsdtar
// does: listed by their real name and size and extracted as the real file, holes as zeros;
// the members after a sparse one are read too, from a file and front to back from a pipe.
TEST(ToolArchives, SparseTarMembersExtractAsTheRealFile) {
  Fixture f;
  const std::string tree = f.dir / "tree";
  fs::create_directories(tree);
  const std::string sparse = tree + "/sparse.img";
  ASSERT_EQ(sh("truncate -s 3000000 " + sparse + " && printf 'first piece' | dd of=" + sparse +
                " bs=1 seek=1000000 conv=notrunc 2>/dev/null && printf 'tail' | dd of=" + sparse +
                " bs=1 seek=2999996 conv=notrunc 2>/dev/null && head -c 70000 /dev/urandom | dd of=" + sparse +
                " bs=1 seek=5 conv=notrunc 2>/dev/null"),
            0);
  ziptest::writeFile(tree + "/zz-after.txt", "the member after the sparse one");
  const std::string expected = fileText(sparse);
  ASSERT_EQ(expected.size(), 3000000u);
  const struct {
    const char* name;
    std::string options;
  } cases[] = {
      {"gnu.tar", "tar --sparse --format=gnu"},
      {"pax00.tar", "tar --sparse --format=pax --sparse-version=0.0"},
      {"pax01.tar", "tar --sparse --format=pax --sparse-version=0.1"},
      {"pax10.tar", "tar --sparse --format=pax --sparse-version=1.0"},
      {"bsdtar.tar", "bsdtar --format pax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = f.dir / c.name;
    ASSERT_EQ(sh(c.options + " -C " + tree + " -cf " + archive + " sparse.img zz-after.txt"), 0);
    MxPtr<MxExtractArchiveFile> file = openByPath(f, archive);
    ASSERT_TRUE(file);
    MxExtractArchive* reader = readerOf(file.get());
    EXPECT_EQ(paths(reader), (std::vector<std::string>{"sparse.img", "zz-after.txt"}));
    MxArchiveItem* item = reader->findItem(u"sparse.img", MxItemKind::Files);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getSize(), 3000000u);
    const std::string out = f.dir / (std::string("out-") + c.name);
    EXPECT_EQ(extractAll(f, file.get(), out), 2u);
    EXPECT_TRUE(fileText(out + "/sparse.img") == expected);
    EXPECT_EQ(fileText(out + "/zz-after.txt"), "the member after the sparse one");

    // Front to back, as from a pipe.
    MxPtr<MxArchiveOptionsCD> options;
    mxCreateArchiveOptions(options, 0);
    options->setFlags(options->getFlags() | MxArchiveOptionFlags::Sequential);
    MxPtr<MxExtractArchive> sequential;
    mxOpenArchiveStream(sequential, f.session.get(), f.context.get(), Fixture::fileStream(archive).get(), 4,
                        options.get());
    ASSERT_TRUE(sequential);
    std::map<std::string, std::string> got;
    struct Walk {
      std::map<std::string, std::string>* got;
      MxPtr<ziptest::GrowingStream> sink;
      std::string name;
      static int32_t callback(MxObject*, MxArchiveItem* item, uint32_t phase, MxPtr<MxStream>* output,
                              uint32_t status, void* user) {
        auto* w = static_cast<Walk*>(user);
        if (phase == 0) {
          MxString path;
          item->getPath(path, nullptr, true);
          w->name = narrow(path.str());
        } else if (phase == 1) {
          w->sink = makeStream();
          *output = w->sink.get();
        } else if (phase == 2 && status == 0) {
          (*w->got)[w->name] = std::string(w->sink->data.begin(), w->sink->data.end());
        }
        return 0;
      }
    } walk{&got, {}, {}};
    EXPECT_EQ(sequential->enumerateItems(f.context.get(), &Walk::callback, &walk, MxOpenFlags::Extract), 2u);
    EXPECT_EQ(got.size(), 2u);
    EXPECT_TRUE(got["sparse.img"] == expected);
    EXPECT_EQ(got["zz-after.txt"], "the member after the sparse one");
  }
}

// python3's zipfile ends an LZMA item with the end marker. Where the data run a few bytes past
// 64 KiB, the last of them come in a read of their own after all the plain bytes are out; the
// item still extracts whole (they were taken for data beyond its size).
TEST(ToolArchives, LzmaItemWhoseLastBytesComeInALaterRead) {
  Fixture f;
  const std::string script = R"(
import io, random, sys, zipfile

def archive(n):
    data = random.Random(7).randbytes(n)
    b = io.BytesIO()
    with zipfile.ZipFile(b, 'w', zipfile.ZIP_LZMA) as z:
        z.writestr('r.bin', data)
    return data, b.getvalue(), zipfile.ZipFile(b).infolist()[0].compress_size - 9 - 65536

# The first size whose LZMA data (after the 9-byte header) run past 64 KiB, by a few bytes.
low, high = 60000, 66000
while low < high:
    mid = (low + high) // 2
    if archive(mid)[2] > 0: high = mid
    else: low = mid + 1
data, zipped, past = archive(low)
if not 0 < past <= 8: sys.exit(2)
open(sys.argv[1], 'wb').write(zipped)
open(sys.argv[2], 'wb').write(data)
)";
  ziptest::writeFile(f.dir / "make.py", script);
  const std::string zip = f.dir / "lzma.zip", plain = f.dir / "plain";
  ASSERT_EQ(sh("python3 " + (f.dir / "make.py") + " " + zip + " " + plain), 0);
  MxPtr<MxExtractArchiveFile> file = openByPath(f, zip);
  ASSERT_TRUE(file);
  const std::string out = f.dir / "out";
  EXPECT_EQ(extractAll(f, file.get(), out), 1u);
  EXPECT_TRUE(fs::exists(out + "/r.bin"));
  EXPECT_TRUE(readFile(out + "/r.bin") == readFile(plain));
}

// python3's zipfile writing to a stream that cannot seek (a pipe) gives every item a data
// descriptor and no sizes in its local header; its LZMA data end with the end marker. Read
// front to back, each such item is decoded to its marker and the items after it follow: the
// first item came out empty, reported as extracted, and nothing after it was read.
TEST(ToolArchives, LzmaItemsWithDescriptorsReadFrontToBack) {
  Fixture f;
  const std::string script = R"(
import io, random, sys, zipfile

class Pipe(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
    def seekable(self): return False

rnd = random.Random(11)
items = {'a.bin': rnd.randbytes(200000) + b'text ' * 30000, 'empty': b'', 'b.txt': b'short',
         'c/d.bin': bytes(100000) + rnd.randbytes(70000)}
with open(sys.argv[1], 'wb') as raw, zipfile.ZipFile(Pipe(raw), 'w', zipfile.ZIP_LZMA) as z:
    for name, data in items.items():
        with z.open(name, 'w') as out: out.write(data)
for name, data in items.items():
    open(sys.argv[2] + '/' + name.replace('/', '_'), 'wb').write(data)
)";
  ziptest::writeFile(f.dir / "make.py", script);
  const std::string zip = f.dir / "pipe.zip", plain = f.dir / "plain";
  fs::create_directories(plain);
  ASSERT_EQ(sh("python3 " + (f.dir / "make.py") + " " + zip + " " + plain), 0);
  MxPtr<MxArchiveOptionsCD> options;
  mxCreateArchiveOptions(options, 0);
  options->setFlags(options->getFlags() | MxArchiveOptionFlags::Sequential);
  MxPtr<MxExtractArchiveFile> file;
  mxOpenArchiveFile(file, f.session.get(), f.context.get(), wide(zip).c_str(), 255, options.get());
  ASSERT_TRUE(file);
  const std::string out = f.dir / "out";
  EXPECT_EQ(extractAll(f, file.get(), out), 4u);
  for (const char* name : {"a.bin", "empty", "b.txt", "c/d.bin"}) {
    std::string flat = name;
    std::replace(flat.begin(), flat.end(), '/', '_');
    EXPECT_TRUE(readFile(out + "/" + name) == readFile(plain + "/" + flat)) << name;
  }
  EXPECT_EQ(f.listener->of(13), std::vector<uint32_t>(4, 0u));
}

namespace {

// Every kind of symbolic link beside a file, a folder and a hard link: to a file beside it
// and one folder up, to a folder, to nothing, out of the tree (relative and absolute), two
// that name each other and one that names itself.
void makeLinkTree(const std::string& tree) {
  fs::create_directories(tree + "/sub");
  fs::create_directories(tree + "/dir");
  ziptest::writeFile(tree + "/a.txt", "link target");
  ziptest::writeFile(tree + "/dir/inner.txt", "inner");
  fs::create_hard_link(tree + "/a.txt", tree + "/hard.txt");
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"sym", "a.txt"}, {"sub/up", "../a.txt"}, {"dirlink", "dir"}, {"dangling", "missing.txt"},
           {"escape", "../../outside.txt"}, {"abs", "/etc/hostname"}, {"loop1", "loop2"},
           {"loop2", "loop1"}, {"self", "self"}})
    fs::create_symlink(target, tree + "/" + name);
}

// What an extraction of makeLinkTree's archive may leave: never a file-system link, nothing
// beside the target folder.
void expectNoLinks(const std::string& out) {
  for (const auto& e : fs::recursive_directory_iterator(out)) EXPECT_FALSE(e.is_symlink()) << e.path();
}

// The tree in a ZIP of our own writer: its links stored as links, as zip -y stores them.
void writeOurZip(Fixture& f, const std::string& tree, const std::string& zip) {
  MxPtr<MxCreateArchiveFile> archive;
  mxCreateArchiveFile(archive, f.session.get(), f.context.get(), wide(zip).c_str(), MxArchiveType::Zip,
                      nullptr, nullptr);
  ASSERT_TRUE(archive);
  auto* add = static_cast<MxArchiveAddFile*>(archive->getInterface(MxClsid::CreateArchiveFile));
  MxPtr<MxItemOptions> options;
  mxCreateItemOptions(options, MxArchiveType::Zip);
  options->setBaseFolder(wide(tree).c_str());
  EXPECT_GT(add->addFiles(f.context.get(), wide(tree + "/*").c_str(), nullptr, options.get(), nullptr, 7), 0u);
  MxPtr<MxObject> reader;
  archive->commit(reader, f.context.get());
}

}  // namespace

// Symbolic links as GNU tar, bsdtar, zip -y, python, 7zz and our own writer store them. Followed (item flag
// 0x10, as the engine extracts) a link comes out as what it names inside the archive: a file
// with its target's data, a folder as a folder. A link whose target is missing, outside the
// archive or a loop is skipped and reported (39, status 5). Not followed, no link is written
// (each was an empty file, or one holding the target's name, reported as extracted). The
// same from a file and front to back, as from a pipe.
TEST(ToolArchives, SymbolicLinksComeOutAsWhatTheyNameOrNotAtAll) {
  Fixture f;
  const std::string tree = f.dir / "tree";
  makeLinkTree(tree);
  ziptest::writeFile(f.dir / "outside.txt", "outside");
  ziptest::writeFile(f.dir / "pyzip.py",
                     "import os, sys, zipfile\n"
                     "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                     "  for root, dirs, files in os.walk('.'):\n"
                     "    for n in dirs + files:\n"
                     "      p = os.path.join(root, n)[2:]\n"
                     "      if os.path.islink(p):\n"
                     "        i = zipfile.ZipInfo(p); i.create_system = 3; i.external_attr = 0o120777 << 16\n"
                     "        z.writestr(i, os.readlink(p))\n"
                     "      else: z.write(p)\n");
  const std::string in = "cd " + tree + " && ";
  const struct {
    const char* name;
    std::string command;
  } cases[] = {
      {"gnu.tar", "tar -C " + tree + " -cf " + (f.dir / "gnu.tar") + " ."},
      {"bsdtar.tar", "bsdtar -C " + tree + " -cf " + (f.dir / "bsdtar.tar") + " ."},
      {"7zz.tar", in + "7zz a -snl -snh -ttar " + (f.dir / "7zz.tar") + " . >/dev/null"},
      {"zip.zip", in + "zip -q -r -y " + (f.dir / "zip.zip") + " ."},
      {"bsdtar.zip", "bsdtar --format zip -C " + tree + " -cf " + (f.dir / "bsdtar.zip") + " ."},
      {"7zz.zip", in + "7zz a -snl -tzip " + (f.dir / "7zz.zip") + " . >/dev/null"},
      {"python.zip", in + "python3 " + (f.dir / "pyzip.py") + " " + (f.dir / "python.zip")},
      {"ours.zip", "true"},
  };
  writeOurZip(f, tree, f.dir / "ours.zip");
  const std::vector<std::string> unreached = {"dangling", "escape", "abs", "loop1", "loop2", "self"};
  for (const auto& c : cases) {
    ASSERT_EQ(sh(c.command), 0) << c.name;
    // Front to back too: a ZIP tells a link from a file only in its central directory, after
    // the data that were written.
    for (const bool sequential : {false, true}) {
      for (const bool follow : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + (sequential ? " front to back" : "") + (follow ? " followed" : ""));
        MxPtr<MxArchiveOptionsCD> archiveOptions;
        mxCreateArchiveOptions(archiveOptions, 0);
        if (sequential) archiveOptions->setFlags(archiveOptions->getFlags() | MxArchiveOptionFlags::Sequential);
        MxPtr<MxExtractArchiveFile> file;
        mxOpenArchiveFile(file, f.session.get(), f.context.get(), wide(f.dir / c.name).c_str(), 255,
                          archiveOptions.get());
        ASSERT_TRUE(file);
        MxPtr<MxItemOptions> options;
        mxCreateItemOptions(options, 0);
        if (follow) options->setItemFlags(static_cast<uint16_t>(options->getItemFlags() | 0x10));
        const std::string out = f.dir / "out";
        fs::remove_all(out);
        fs::create_directories(out);
        f.listener->ends.clear();
        file->extractFiles(f.context.get(), u"*", wide(out).c_str(), nullptr, options.get(), nullptr, 7);
        EXPECT_EQ(fileText(out + "/a.txt"), "link target");
        EXPECT_EQ(fileText(out + "/hard.txt"), "link target");
        EXPECT_EQ(fileText(out + "/dir/inner.txt"), "inner");
        for (const std::string& name : unreached) EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/" + name))) << name;
        if (follow) {
          EXPECT_EQ(fileText(out + "/sym"), "link target");
          EXPECT_EQ(fileText(out + "/sub/up"), "link target");
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(out + "/dirlink")));
        } else {
          for (const char* name : {"sym", "sub/up", "dirlink"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/" + name))) << name;
        }
        const std::vector<uint32_t> skipped = f.listener->of(39);
        EXPECT_EQ(skipped, std::vector<uint32_t>(follow ? unreached.size() : 9, 5u));
        for (uint32_t status : f.listener->of(13)) EXPECT_EQ(status, 0u);
        expectNoLinks(out);
        EXPECT_EQ(fileText(f.dir / "outside.txt"), "outside");
      }
    }
  }
}
