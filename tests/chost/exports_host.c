/* A host written in C that drives the engine through its exported functions only: it makes a
 * pair over real folders, configures it, runs cycles and subset scans, reads the notification
 * and quarantine JSON, loads and drops an ignore filter, removes a folder tree, resolves links,
 * encrypts and decrypts a file through the container functions, re-keys containers, switches
 * their names over and encrypts and decrypts single files, and hands bad arguments to the
 * exports. It writes every JSON text it reads as UTF-16LE bytes into the scratch folder for the
 * driver script to parse.
 *
 *   exports_host <scratch folder>
 *
 * Exit status 0 when every check held; each failed check prints a line. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <uchar.h>

#include "ostsyncpair.h"

static int failures = 0;

#define CHECK(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

/* ---- small text helpers */

static size_t wlen(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

/* UTF-8 to a new zero-terminated UTF-16 text (the paths here are valid UTF-8). */
static char16_t* widen(const char* s) {
  size_t n = strlen(s);
  char16_t* out = calloc(n + 1, sizeof(char16_t));
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    unsigned char c = (unsigned char)s[i];
    unsigned long cp;
    int extra;
    if (c < 0x80) { cp = c; extra = 0; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else { cp = c & 0x07; extra = 3; }
    ++i;
    for (int k = 0; k < extra && i < n; ++k, ++i) cp = (cp << 6) | ((unsigned char)s[i] & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[o++] = (char16_t)(0xD800 + (cp >> 10));
      out[o++] = (char16_t)(0xDC00 + (cp & 0x3FF));
    } else {
      out[o++] = (char16_t)cp;
    }
  }
  return out;
}

static char* joinPath(const char* a, const char* b) {
  char* out = malloc(strlen(a) + strlen(b) + 2);
  sprintf(out, "%s/%s", a, b);
  return out;
}

static int wideEqualsAscii(const char16_t* w, const char* a) {
  size_t n = strlen(a);
  if (wlen(w) != n) return 0;
  for (size_t i = 0; i < n; ++i)
    if (w[i] != (unsigned char)a[i]) return 0;
  return 1;
}

static int wideContainsAscii(const char16_t* w, const char* a) {
  size_t n = strlen(a), m = wlen(w);
  for (size_t i = 0; i + n <= m; ++i) {
    size_t k = 0;
    while (k < n && w[i + k] == (unsigned char)a[k]) ++k;
    if (k == n) return 1;
  }
  return 0;
}

static void writeFile(const char* path, const char* text) {
  FILE* f = fopen(path, "w");
  if (f == NULL) { perror(path); ++failures; return; }
  fputs(text, f);
  fclose(f);
}

static int isDir(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Reads the pair's notification JSON, checks the text rules and keeps it as <name>. */
static void saveNotifications(void* pair, const char* scratch, const char* name, char16_t** keep) {
  char16_t* json = NULL;
  int n = ostsync_get_notifications_JSON(pair, &json);
  CHECK(json != NULL);
  if (json == NULL) return;
  CHECK(n >= 0 && (size_t)n == wlen(json));
  char* path = joinPath(scratch, name);
  FILE* f = fopen(path, "wb");
  if (f != NULL) {
    fwrite(json, sizeof(char16_t), (size_t)n, f);
    fclose(f);
  }
  free(path);
  if (keep != NULL) *keep = json;
  else freeme(json);
}

/* Reads the quarantine JSON, checks the text rules and keeps it as <name>. */
static void saveQuarantine(void* pair, const char* scratch, const char* name) {
  char16_t* json = NULL;
  int n = ostsync_quarantine_get_JSON(pair, &json);
  CHECK(json != NULL);
  if (json == NULL) return;
  CHECK(n >= 0 && (size_t)n == wlen(json));
  char* path = joinPath(scratch, name);
  FILE* f = fopen(path, "wb");
  if (f != NULL) {
    fwrite(json, sizeof(char16_t), (size_t)n, f);
    fclose(f);
  }
  free(path);
  freeme(json);
}

/* ---- the key callback: counts its calls and hands out no key */

static int keyRequests = 0;
static int onKeyNotFound(char** assetId, int idLength, char** key, char** sharePath) {
  (void)assetId; (void)idLength; (void)sharePath;
  ++keyRequests;
  *key = NULL;
  return 1;
}

/* ---- checks */

static void badArguments(void) {
  void* pair = NULL;
  void** out = ostsync_init(NULL);
  CHECK(out == NULL);
  ostsync_delete(NULL);
  CHECK(ostsync_ok(NULL) == 0);
  CHECK(ostsync_default_sleep_tell(NULL) == 0);
  ostsync_set_source_folder(NULL, u"/nowhere");
  ostsync_sync_cycle(NULL);
  ostsync_write_state(NULL);
  freeme(NULL);

  /* A text export with no pair still answers an empty text of its own. */
  char16_t* json = NULL;
  CHECK(ostsync_get_notifications_JSON(NULL, &json) == 0);
  CHECK(json != NULL && json[0] == 0);
  freeme(json);
  CHECK(ostsync_get_notifications_JSON(NULL, NULL) == 0);
  json = NULL;
  CHECK(ostsync_quarantine_get_JSON(NULL, &json) == 0);
  CHECK(json != NULL && json[0] == 0);
  freeme(json);
  CHECK(ostsync_quarantine_get_JSON(NULL, NULL) == 0);
  CHECK(ostsync_quarantine_get_last_update(NULL) == 0);
  CHECK(ostsync_quarantine_clear_rec(NULL, u"/x") == 0);
  ostsync_init_ignore_filter_JSON(NULL, u"{}");
  ostsync_disable_ignore_filter(NULL);
  char* text = (char*)&text;
  CHECK(ostsync_remove_all_files(NULL, NULL, &text) == 0 && text == NULL);
  CHECK(ostsync_remove_all_files(NULL, "/nowhere", NULL) == 0);

  ostsync_init(&pair);
  CHECK(pair != NULL);
  ostsync_set_source_folder(pair, NULL);
  ostsync_set_assetkey(pair, NULL, 1, NULL, NULL);
  ostsync_remove_assetkey(pair, NULL, 1, NULL);
  CHECK(ostsync_state_insert_record(pair, NULL) == 0);
  CHECK(ostsync_state_remove_record(pair, NULL) == 0);
  CHECK(ostsync_quarantine_clear_rec(pair, NULL) == 0);
  ostsync_init_ignore_filter_JSON(pair, NULL);
  text = (char*)&text;
  CHECK(ostsync_remove_all_files(pair, NULL, &text) == 0 && text == NULL);
  ostsync_sub_scan(pair, NULL);
  ostsync_vw_add(NULL, u"/x");
  void* list = NULL;
  CHECK(ostsync_vw_new(&list) == &list && list != NULL);
  ostsync_vw_add(list, NULL);
  ostsync_sub_scan(NULL, list); /* consumed even without a pair */

  /* A cycle of a pair that has no folders fails inside and comes back. */
  ostsync_sync_cycle(pair);
  ostsync_delete(pair);

  /* Watcher exports take the same care. */
  CHECK(ostsync_fw_change_occurred(NULL) == 0);
  ostsync_fw_add_filter(NULL, u"/x");
  ostsync_fw_get_changes(NULL, NULL);
  ostsync_fw_delete(NULL);
}

static void links(const char* scratch, const char* plainSub) {
  char* link = joinPath(scratch, "link");
  CHECK(symlink(plainSub, link) == 0);
  char16_t* wlink = widen(link);

  char16_t* target = NULL;
  int length = -1;
  CHECK(ostsync_resolve_symlink_or_junction(NULL, wlink, &target, &length) == 1);
  CHECK(target != NULL && length >= 0 && (size_t)length == wlen(target));
  {
    /* A link to a folder resolves to the folder's absolute path with a trailing "/". */
    char* expected = malloc(strlen(plainSub) + 2);
    sprintf(expected, "%s/", plainSub);
    CHECK(target != NULL && wideEqualsAscii(target, expected));
    free(expected);
  }

  /* A text already behind out: -4, and the text is left alone. */
  char16_t* before = target;
  CHECK(ostsync_resolve_symlink_or_junction(NULL, wlink, &target, &length) == -4);
  CHECK(target == before);
  freeme(target);
  CHECK(ostsync_resolve_symlink_or_junction(NULL, wlink, NULL, &length) == -4);

  char16_t* none = NULL;
  char16_t* wsub = widen(plainSub);
  CHECK(ostsync_resolve_symlink_or_junction(NULL, wsub, &none, &length) == 0);
  CHECK(ostsync_resolve_symlink_or_junction(NULL, u"", &none, &length) == -1);
  CHECK(ostsync_resolve_symlink_or_junction(NULL, NULL, &none, &length) == -5);
  char* missing = joinPath(scratch, "missing");
  char16_t* wmissing = widen(missing);
  CHECK(ostsync_resolve_symlink_or_junction(NULL, wmissing, &none, &length) == -7);
  /* A lone surrogate names nothing this file system can hold. */
  CHECK(ostsync_resolve_symlink_or_junction(NULL, u"/tmp/\xD800", &none, &length) == -7);
  CHECK(none == NULL);

  free(link); free(wlink); free(wsub); free(missing); free(wmissing);
}

/* Quarantine records as the copies write them (placed here by hand: no copy quarantines a
 * file yet), listed, and cleared through the record_file values. */
static void quarantine(void* pair, const char* scratch, const char* state, const char* plainFile) {
  char* quar = joinPath(state, "quar");
  CHECK(isDir(quar));
  saveQuarantine(pair, scratch, "quarantine-empty.json");
  CHECK(ostsync_quarantine_get_last_update(pair) != 0);

  char* noKey = joinPath(quar, "0123456789abcdef0123456789abcdef.txt");
  char* tooLong = joinPath(quar, "ffffffffffffffffffffffffffffffff.txt");
  char* line = malloc(strlen(noKey) + strlen(scratch) + 200);
  sprintf(line, "%s\tno-key\tNo key to decrypt, over retry threshold\t1700000000\t%s/enc/say \"hi\" \\ there.ostrel"
                "\t{\"assetinfo\":\"asset-1:1\"}", noKey, scratch);
  writeFile(noKey, line);
  sprintf(line, "%s\tpath-issue\tPath too long\t1700000001\t%s/plain/deep.txt", tooLong, scratch);
  writeFile(tooLong, line);
  free(line);
  saveQuarantine(pair, scratch, "quarantine-two.json");

  /* Only record files of the quarantine folder can be cleared; one already gone counts. */
  char16_t* wplainFile = widen(plainFile);
  CHECK(ostsync_quarantine_clear_rec(pair, wplainFile) == 0);
  CHECK(access(plainFile, F_OK) == 0);
  int since = (int)time(NULL);
  char16_t* wnoKey = widen(noKey);
  CHECK(ostsync_quarantine_clear_rec(pair, wnoKey) == 1);
  CHECK(access(noKey, F_OK) != 0);
  CHECK(ostsync_quarantine_get_last_update(pair) >= since);
  CHECK(ostsync_quarantine_clear_rec(pair, wnoKey) == 1);
  saveQuarantine(pair, scratch, "quarantine-one.json");

  free(quar); free(noKey); free(tooLong); free(wplainFile); free(wnoKey);
}

/* The user's filter keeps a folder from the encrypted side until it is switched off. */
static void ignoreFilter(void* pair, const char* plain, const char* enc) {
  char* skipped = joinPath(plain, "skipped");
  char* kept = joinPath(plain, "kept");
  char* encSkipped = joinPath(enc, "skipped");
  char* encKept = joinPath(enc, "kept");
  char* filter = malloc(strlen(skipped) + 100);
  sprintf(filter, "{\"filters\": [{\"start\": \"%s/\"}]}", skipped);
  char16_t* wfilter = widen(filter);
  char16_t* wplain = widen(plain);
  ostsync_init_ignore_filter_JSON(pair, wfilter);
  ostsync_init_ignore_filter_JSON(pair, u"{not json"); /* keeps the filter in force */
  CHECK(mkdir(skipped, 0700) == 0);
  CHECK(mkdir(kept, 0700) == 0);
  void* list = NULL;
  ostsync_vw_new(&list);
  ostsync_vw_add(list, wplain);
  ostsync_sub_scan_resolve(pair, list);
  CHECK(isDir(encKept));
  CHECK(!isDir(encSkipped));
  ostsync_disable_ignore_filter(pair);
  ostsync_vw_new(&list);
  ostsync_vw_add(list, wplain);
  ostsync_sub_scan_resolve(pair, list);
  CHECK(isDir(encSkipped));
  free(skipped); free(kept); free(encSkipped); free(encKept); free(filter); free(wfilter); free(wplain);
}

/* A folder tree removed for the host, with the text of the outcome. */
static void removeAll(void* pair, const char* scratch) {
  char* junk = joinPath(scratch, "junk");
  char* inner = joinPath(junk, "inner");
  char* file = joinPath(inner, "a.txt");
  CHECK(mkdir(junk, 0700) == 0 && mkdir(inner, 0700) == 0);
  writeFile(file, "x");
  char* text = NULL;
  int n = ostsync_remove_all_files(pair, junk, &text);
  CHECK(text != NULL && (size_t)n == strlen(text) && strcmp(text, strerror(0)) == 0);
  CHECK(access(junk, F_OK) != 0);
  freeme(text);
  /* A name that is not UTF-8 names no folder: refused, and the folder of those bytes stays. */
  char* bad = joinPath(scratch, "bad\xff");
  CHECK(mkdir(bad, 0700) == 0);
  text = NULL;
  n = ostsync_remove_all_files(pair, bad, &text);
  CHECK(text != NULL && (size_t)n == strlen(text) && strcmp(text, strerror(EINVAL)) == 0);
  CHECK(isDir(bad));
  freeme(text);
  free(junk); free(inner); free(file); free(bad);
}

static void fileNames(void) {
  const char* key = "a key text of the host";
  const char* plain = "h\xc3\xa9llo \xe2\x82\xac.txt"; /* 11 UTF-16 units, 14 bytes */
  char* name = NULL;
  int n = fn_encrypt(plain, key, "3", &name);
  CHECK(name != NULL && n > 0 && (size_t)n == strlen(name));
  CHECK(name != NULL && strncmp(name, "v)0,3,", 6) == 0);
  CHECK(name != NULL && n > 7 && strcmp(name + n - 7, ".ostrel") == 0);

  char* back = NULL;
  CHECK(fn_decrypt(name, key, &back) == 11);
  CHECK(back != NULL && strcmp(back, plain) == 0);
  freeme(back);

  /* Failures answer an empty text of their own and 0. */
  const struct { const char* name; const char* key; } undecryptable[] = {
    {name, "another key"}, {"v)0,3,AAAA.ostrel", key}, {"plain.txt", key}, {NULL, key}, {name, NULL}};
  for (size_t i = 0; i < sizeof undecryptable / sizeof undecryptable[0]; ++i) {
    back = NULL;
    CHECK(fn_decrypt(undecryptable[i].name, undecryptable[i].key, &back) == 0);
    CHECK(back != NULL && back[0] == 0);
    freeme(back);
  }
  freeme(name);
  const struct { const char* name; const char* sequence; } unencryptable[] = {
    {"", "3"}, {"bad \xff name", "3"}, {"a.txt", "three"}, {NULL, "3"}, {"a.txt", NULL}};
  for (size_t i = 0; i < sizeof unencryptable / sizeof unencryptable[0]; ++i) {
    name = NULL;
    CHECK(fn_encrypt(unencryptable[i].name, key, unencryptable[i].sequence, &name) == 0);
    CHECK(name != NULL && name[0] == 0);
    freeme(name);
  }
  CHECK(fn_encrypt("a.txt", key, "3", NULL) == 0);
  CHECK(fn_decrypt("a.txt", key, NULL) == 0);
}

/* ---- encrypted containers */

/* The whole file as a new zero-terminated block (NULL when it cannot be read). */
static char* readAll(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  char* out = calloc((size_t)n + 1, 1);
  if (out != NULL && fread(out, 1, (size_t)n, f) != (size_t)n) { free(out); out = NULL; }
  fclose(f);
  return out;
}

static int sameText(const char* path, const char* text) {
  char* got = readAll(path);
  int same = got != NULL && strcmp(got, text) == 0;
  free(got);
  return same;
}

static int isEmptyDir(const char* path) {
  char* probe = joinPath(path, "Content");
  int empty = access(probe, F_OK) != 0;
  free(probe);
  return empty;
}

/* Encrypts a file into a container, reads and replaces its metadata member and decrypts it
 * again; leaves containers/doc.ostrel for the driver script to inspect. */
static void containers(const char* scratch) {
  const char* password = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
  const char* oldMeta = "{\"assets\":[{\"asset-1:1\":\"old\"}]}\n";
  const char* newMeta = "{\"assets\":[{\"asset-1:1\":\"new\"},{\"asset-2:1\":\"newer\"}]}\n";
  char text[6000];
  for (size_t i = 0; i < sizeof text - 1; ++i) text[i] = "the plain text of the host, "[i % 28];
  text[sizeof text - 1] = 0;

  char* dir = joinPath(scratch, "containers");
  char* metaDir = joinPath(dir, "meta");
  char* nextDir = joinPath(dir, "next");
  char* out = joinPath(dir, "out");
  char* wrongOut = joinPath(dir, "wrong");
  char* narrowOut = joinPath(dir, "narrow");
  const char* made[] = {dir, metaDir, nextDir, out, wrongOut, narrowOut};
  for (size_t i = 0; i < sizeof made / sizeof made[0]; ++i) CHECK(mkdir(made[i], 0700) == 0);
  char* source = joinPath(dir, "report.txt");
  char* meta = joinPath(metaDir, "__OSTASSET_.json");
  char* next = joinPath(nextDir, "__OSTASSET_.json");
  char* archive = joinPath(dir, "doc.ostrel");
  writeFile(source, text);
  writeFile(meta, oldMeta);
  writeFile(next, newMeta);
  char16_t* wsource = widen(source);
  char16_t* wmeta = widen(meta);
  char16_t* wnext = widen(next);
  char16_t* warchive = widen(archive);
  char16_t* wout = widen(out);
  char16_t* wwrong = widen(wrongOut);

  CHECK(zipenc_meta_w(wsource, warchive, password, wmeta, 1) == 0);
  char* block = NULL;
  CHECK(get_zip_meta_w(warchive, u"__OSTASSET_.json", wout, &block) == 0);
  CHECK(block != NULL && strcmp(block, oldMeta) == 0);
  freeme(block);
  CHECK(zip_update_meta_w(warchive, wnext) == 0);
  block = NULL;
  CHECK(get_zip_meta(archive, "__OSTASSET_.json", out, &block) == 0);
  CHECK(block != NULL && strcmp(block, newMeta) == 0);
  freeme(block);
  CHECK(zipdec_meta_w(warchive, wout, password, u"__OSTASSET_.json") == 0);
  char* content = joinPath(out, "Content");
  char* metaOut = joinPath(out, "__OSTASSET_.json");
  CHECK(sameText(content, text));
  CHECK(access(metaOut, F_OK) != 0);
  /* A wrong password: the toolkit's status, nothing written. */
  CHECK(zipdec_meta_w(warchive, wwrong, "not the password", u"__OSTASSET_.json") == 6);
  CHECK(isEmptyDir(wrongOut));

  /* The narrow forms: UTF-8 paths, the plain container under the source's own path. */
  char* plainZip = joinPath(dir, "plain.zip");
  char* storedZip = joinPath(dir, "stored.zip");
  CHECK(zipenc(source, plainZip, password) == 0);
  CHECK(zipdec(plainZip, narrowOut, password) == 0);
  char* narrowFile = joinPath(narrowOut, "report.txt");
  CHECK(sameText(narrowFile, text));
  CHECK(zipenc_meta(source, storedZip, password, meta, 0) == 0);
  CHECK(zipdec_meta(storedZip, narrowOut, password, NULL) == 0);
  char* narrowContent = joinPath(narrowOut, "Content");
  CHECK(sameText(narrowContent, text));

  /* Bad arguments answer their failure values. */
  CHECK(zipenc(NULL, plainZip, password) == 2);
  CHECK(zipenc_w(wsource, NULL, password) == 2);
  CHECK(zipenc_meta_w(NULL, warchive, password, wmeta, 1) == 2);
  CHECK(zipdec_w(warchive, NULL, password) == 2);
  CHECK(zipdec_meta_w(warchive, wout, password, NULL) == 2);
  CHECK(zip_update_meta_w(warchive, NULL) == 2);
  CHECK(zip_update_meta_w(NULL, wnext) == 2);
  block = (char*)1;
  CHECK(get_zip_meta_w(warchive, NULL, wout, &block) == -1 && block == NULL);
  CHECK(get_zip_meta_w(warchive, u"absent.json", wout, &block) == -2 && block == NULL);
  CHECK(get_zip_meta_w(NULL, u"__OSTASSET_.json", wout, &block) == -3 && block == NULL);
  CHECK(get_zip_meta_w(warchive, u"__OSTASSET_.json", wout, NULL) == -3);
  CHECK(get_zip_meta(archive, "__OSTASSET_.json", out, NULL) == -3);

  free(dir); free(metaDir); free(nextDir); free(out); free(wrongOut); free(narrowOut);
  free(source); free(meta); free(next); free(archive); free(content); free(metaOut);
  free(plainZip); free(storedZip); free(narrowFile); free(narrowContent);
  free(wsource); free(wmeta); free(wnext); free(warchive); free(wout); free(wwrong);
}

/* ---- key change, name-encryption switch-over and single files, on a pair of their own */

static int fileExists(const char* path) { return access(path, F_OK) == 0; }

static int fileContains(const char* path, const char* text) {
  char* got = readAll(path);
  int found = got != NULL && strstr(got, text) != NULL;
  free(got);
  return found;
}

static void keyChange(const char* scratch) {
  char* root = joinPath(scratch, "rekey");
  char* plain = joinPath(root, "plain");
  char* enc = joinPath(root, "enc");
  char* tmp = joinPath(root, "tmp");
  char* state = joinPath(root, "state");
  const char* made[] = {root, plain, enc, tmp, state};
  for (size_t i = 0; i < sizeof made / sizeof made[0]; ++i) CHECK(mkdir(made[i], 0700) == 0);
  const char* key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  char key3[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
  char* plainFile = joinPath(plain, "k.txt");
  char* container = joinPath(enc, "k.txt.ostrel");
  char* stateFile = joinPath(state, "Ostrel_sync_state_1.txt");
  char* encName = NULL;
  CHECK(fn_encrypt("k.txt", key, "1", &encName) > 0);
  char* encFile = joinPath(enc, encName);
  char16_t* wplain = widen(plain);
  char16_t* wenc = widen(enc);
  char16_t* wtmp = widen(tmp);
  char16_t* wstate = widen(state);

  void* pair = NULL;
  ostsync_init(&pair);
  CHECK(pair != NULL);
  if (pair == NULL) return;
  ostsync_set_source_folder(pair, wplain);
  ostsync_set_dest_folder(pair, wenc);
  ostsync_set_temp_folder(pair, wtmp);
  ostsync_set_state_path(pair, wstate);
  ostsync_set_assetkey(pair, "asset-1", 1, key, NULL);
  ostsync_init_state(pair);
  writeFile(plainFile, "the text to re-key\n");
  void* list = NULL;
  ostsync_vw_new(&list);
  ostsync_vw_add(list, wplain);
  ostsync_sub_scan_resolve(pair, list);
  CHECK(fileExists(container));

  /* Switched on: without renaming nothing moves; with it the container takes its encrypted
   * name, and the destination state file says so. */
  ostsync_set_FNE(pair, 1);
  char16_t* status = NULL;
  CHECK(ostsync_FNE_reset(pair, 0, &status) == 15);
  CHECK(status != NULL && wideEqualsAscii(status, "{\"status\":\"ok\"}"));
  freeme(status);
  CHECK(fileExists(container) && !fileExists(encFile));
  status = NULL;
  CHECK(ostsync_FNE_reset(pair, 1, &status) == 15);
  CHECK(status != NULL && wideEqualsAscii(status, "{\"status\":\"ok\"}"));
  freeme(status);
  CHECK(!fileExists(container) && fileExists(encFile));
  CHECK(fileContains(stateFile, encName));

  /* The new key: one container re-keyed; the host's key text is left as it was. Name
   * encryption is on, but the pair's names are encrypted under asset-1, the key the new one
   * replaces: the container keeps its plain name (never a name under the retired key), the
   * state file names it so, and the host hears of it. */
  ostsync_clear_notifications(pair);
  CHECK(ostsync_change_assetkey(pair, "asset-3", 2, key3, enc) == 1);
  CHECK(strcmp(key3, "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100") == 0);
  CHECK(fileExists(container) && !fileExists(encFile));
  CHECK(!fileContains(stateFile, encName) && fileContains(stateFile, "k.txt.ostrel"));
  {
    char16_t* notes = NULL;
    ostsync_get_notifications_JSON(pair, &notes);
    CHECK(notes != NULL && wideContainsAscii(notes, "keep their plain names"));
    freeme(notes);
  }
  char* out = joinPath(root, "out.txt");
  char16_t* wcontainer = widen(container);
  char16_t* wout = widen(out);
  CHECK(single_decrypt(wcontainer, wout, wtmp, "asset-1", 1, key) == 0);
  CHECK(!fileExists(out));
  CHECK(single_decrypt(wcontainer, wout, wtmp, "asset-3", 2, key3) == 1);
  CHECK(sameText(out, "the text to re-key\n"));
  CHECK(ostsync_change_assetkey(pair, "asset-3", 2, key3, plain) == -1);
  char* missing = joinPath(root, "missing");
  CHECK(ostsync_change_assetkey(pair, "asset-3", 2, key3, missing) == -1);

  /* A plain name taken by a file of the user's ends the walk: -2, an ERROR notification,
   * nothing replaced. */
  CHECK(rename(container, encFile) == 0);
  writeFile(container, "the user's own\n");
  ostsync_clear_notifications(pair);
  CHECK(ostsync_change_assetkey(pair, "asset-3", 2, key3, enc) == -2);
  CHECK(sameText(container, "the user's own\n") && fileExists(encFile));
  char16_t* json = NULL;
  ostsync_get_notifications_JSON(pair, &json);
  CHECK(json != NULL && wideContainsAscii(json, "\"ERROR\"") && wideContainsAscii(json, "Error changing asset key for "));
  freeme(json);

  /* Single files: a round trip, and the same file under another spelling refused. */
  char* single = joinPath(root, "single.ostrel");
  char* back = joinPath(root, "back.txt");
  char* dotted = joinPath(root, "./single.ostrel");
  char16_t* wplainFile = widen(plainFile);
  char16_t* wsingle = widen(single);
  char16_t* wback = widen(back);
  char16_t* wdotted = widen(dotted);
  CHECK(single_encrypt(wplainFile, wsingle, wtmp, "asset-9", 4, key3, 1) == 1);
  CHECK(single_decrypt(wsingle, wback, wtmp, "asset-9", 4, key3) == 1);
  CHECK(sameText(back, "the text to re-key\n"));
  CHECK(single_decrypt(wsingle, wdotted, wtmp, "asset-9", 4, key3) == 0);
  CHECK(single_encrypt(wsingle, wdotted, wtmp, "asset-9", 4, key3, 0) == 0);
  CHECK(fileExists(single));

  /* Bad arguments. */
  status = (char16_t*)1;
  CHECK(ostsync_FNE_reset(NULL, 1, &status) == 0 && status != NULL && status[0] == 0);
  freeme(status);
  CHECK(ostsync_FNE_reset(pair, 1, NULL) == 0);
  CHECK(ostsync_change_assetkey(pair, NULL, 2, key3, enc) == -1);
  CHECK(ostsync_change_assetkey(pair, "asset-3", 2, NULL, enc) == -1);
  CHECK(ostsync_change_assetkey(pair, "asset-3", 2, key3, NULL) == -1);
  CHECK(ostsync_change_assetkey(NULL, "asset-3", 2, key3, enc) == -1);
  CHECK(single_encrypt(NULL, wsingle, wtmp, "asset-9", 4, key3, 1) == 0);
  CHECK(single_decrypt(wsingle, wback, NULL, "asset-9", 4, key3) == 0);
  CHECK(single_decrypt(wsingle, wback, wtmp, "asset-9", 4, NULL) == 0);
  ostsync_delete(pair);

  free(root); free(plain); free(enc); free(tmp); free(state); free(plainFile); free(container);
  free(stateFile); freeme(encName); free(encFile); free(wplain); free(wenc); free(wtmp); free(wstate);
  free(out); free(wcontainer); free(wout); free(missing); free(single); free(back); free(dotted);
  free(wplainFile); free(wsingle); free(wback); free(wdotted);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <scratch folder>\n", argv[0]);
    return 2;
  }
  const char* scratch = argv[1];
  badArguments();
  fileNames();
  containers(scratch);
  keyChange(scratch);

  char* plain = joinPath(scratch, "plain");
  char* enc = joinPath(scratch, "enc");
  char* tmp = joinPath(scratch, "tmp");
  char* state = joinPath(scratch, "state");
  char* log = joinPath(scratch, "log");
  char* plainSub = joinPath(plain, "sub");
  const char* made[] = {plain, enc, tmp, state, log};
  for (size_t i = 0; i < sizeof made / sizeof made[0]; ++i) CHECK(mkdir(made[i], 0700) == 0);
  char* file = joinPath(plainSub, "a.txt");

  void* pair = NULL;
  CHECK(ostsync_init(&pair) == &pair && pair != NULL);
  if (pair == NULL) return 1;
  char16_t* wplain = widen(plain);
  char16_t* wenc = widen(enc);
  char16_t* wtmp = widen(tmp);
  char16_t* wstate = widen(state);
  char16_t* wlog = widen(log);
  ostsync_set_log_folder(pair, wlog);
  ostsync_set_source_folder(pair, wplain);
  ostsync_set_dest_folder(pair, wenc);
  ostsync_set_temp_folder(pair, wtmp);
  ostsync_set_state_path(pair, wstate);
  char key[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ostsync_set_assetkey(pair, "asset-1", 1, key, NULL);
  ostsync_set_assetkey(pair, "asset-2", 1, key, u"");
  ostsync_remove_assetkey(pair, "asset-2", 1, NULL);
  CHECK(strcmp(key, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef") == 0);
  ostsync_cb_register_keynotfound(pair, onKeyNotFound);
  ostsync_set_compression_flag(pair, 1);
  ostsync_set_soft_del(pair, 0);
  ostsync_set_FNE(pair, 1);
  ostsync_set_FNE(pair, 0);
  ostsync_init_state(pair);

  /* Before any cycle ended there is no pause. A cycle that finds changes waits for them to
   * settle (seconds), so the cycles here find none and the changes go through subset scans. */
  CHECK(ostsync_default_sleep_tell(pair) == 0);
  ostsync_sync_cycle(pair);
  CHECK(ostsync_ok(pair) == 1);
  /* Soon after start-up a finished cycle asks for a short pause. */
  CHECK(ostsync_default_sleep_tell(pair) == 10);

  /* The steps of a cycle, one by one. */
  ostsync_scan_src_changes(pair);
  ostsync_scan_dest_changes(pair);
  ostsync_sync_changes(pair);
  ostsync_write_state(pair);
  ostsync_sync_end(pair);

  /* Subset scans: a list kept by release 0 serves the next scan, which frees it. */
  CHECK(mkdir(plainSub, 0700) == 0);
  void* list = NULL;
  ostsync_vw_new(&list);
  ostsync_vw_add(list, wplain);
  ostsync_sub_scan_updates(pair, list, 0);
  ostsync_sub_scan_deletes(pair, list, 1);
  ostsync_sub_resolve(pair);
  char* encSub = joinPath(enc, "sub");
  CHECK(isDir(encSub));
  ostsync_vw_new(&list);
  ostsync_vw_add(list, wplain);
  ostsync_sub_scan(pair, list);
  ostsync_sub_resolve(pair);
  ostsync_vw_new(&list);
  ostsync_vw_add(list, wplain);
  ostsync_sub_scan_resolve(pair, list);

  /* State records of a file made after the scans. */
  writeFile(file, "hello\n");
  char16_t* wfile = widen(file);
  CHECK(ostsync_state_insert_record(pair, wfile) == 1);
  CHECK(ostsync_state_remove_record(pair, wfile) == 1);

  quarantine(pair, scratch, state, file);
  ignoreFilter(pair, plain, enc);
  removeAll(pair, scratch);

  /* The notification list while all is well, and after the encrypted folder went away. */
  saveNotifications(pair, scratch, "notifications-ok.json", NULL);
  char* encGone = joinPath(scratch, "enc-gone");
  CHECK(rename(enc, encGone) == 0);
  /* A scan step that finds its pair folder gone fails inside the engine: the export comes
   * back all the same. */
  ostsync_scan_dest_changes(pair);
  CHECK(ostsync_ok(pair) == 0);
  ostsync_sync_cycle(pair);
  CHECK(ostsync_ok(pair) == 0);
  char16_t* missing = NULL;
  saveNotifications(pair, scratch, "notifications-missing.json", &missing);
  CHECK(missing != NULL && wideContainsAscii(missing, "\"ERROR\""));
  /* Reading leaves the list as it was. */
  char16_t* again = NULL;
  CHECK(ostsync_get_notifications_JSON(pair, &again) == (int)wlen(missing));
  CHECK(again != NULL && memcmp(again, missing, wlen(missing) * sizeof(char16_t)) == 0);
  freeme(again);
  freeme(missing);
  ostsync_clear_notifications(pair);
  /* An empty list is still a text of its own; the ok flag stays down. */
  saveNotifications(pair, scratch, "notifications-cleared.json", NULL);
  CHECK(rename(encGone, enc) == 0);
  CHECK(ostsync_ok(pair) == 0);

  links(scratch, plainSub);

  /* Deleting the pair writes no state: a state file is replaced by a rename, which would
   * move the folder's time. */
  struct stat before, after;
  CHECK(stat(state, &before) == 0);
  ostsync_delete(pair);
  CHECK(stat(state, &after) == 0);
  CHECK(before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec);

  /* The key callback was registered; every key the copies needed was set, so none was asked for. */
  CHECK(keyRequests == 0);

  free(plain); free(enc); free(tmp); free(state); free(log); free(plainSub); free(file);
  free(wplain); free(wenc); free(wtmp); free(wstate); free(wlog); free(encSub);
  free(wfile); free(encGone);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
