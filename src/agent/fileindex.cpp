/*
 * Adapts the SQLite-backed index::Index to the agent's Index interface. FileIndexOpener returns
 * the opener the agent calls with a database path and a progress callback; the opener opens the
 * index with the chosen text extractor and wraps it. Each wrapper method forwards to the wrapped
 * index. Sync first converts the agent's folder records into the index's own.
 */
#include "agent/fileindex.h"

#include "index/index.h"

namespace qmh::agent {
namespace {

class FileIndex final : public Index {
 public:
  explicit FileIndex(std::unique_ptr<index::Index> idx) : idx_(std::move(idx)) {}

  void Sync(std::vector<IndexFolder> folders) override {
    std::vector<index::Folder> in;
    in.reserve(folders.size());
    // The vector was taken by value, so its ids and paths can be moved out instead of copied.
    for (auto& f : folders) in.push_back(index::Folder{std::move(f.id), std::move(f.path)});
    idx_->Sync(std::move(in));
  }
  core::Result<std::map<std::string, int64_t>> FolderCounts() override { return idx_->FolderCounts(); }
  core::Result<std::vector<index::File>> Search(const core::Context& ctx, const std::string& q,
                                                int64_t limit) override {
    return idx_->Search(ctx, q, limit);
  }
  core::Result<std::vector<index::File>> List(const std::string& cats, const std::string& folder, int64_t offset,
                                              int64_t limit) override {
    return idx_->List(cats, folder, offset, limit);
  }
  core::Result<std::vector<index::CatCount>> Counts() override { return idx_->Counts(); }
  void Refresh(const std::string& folderID, const std::vector<std::string>& rels) override {
    idx_->Refresh(folderID, rels);
  }
  core::Error Close() override { return idx_->Close(); }

 private:
  std::unique_ptr<index::Index> idx_;
};

}  // namespace

IndexOpener FileIndexOpener(index::TextExtractor extract) {
  // extract is captured by value, so the opener stays usable after FileIndexOpener returns. An
  // open failure is passed back unchanged.
  return [extract](const std::string& dbPath, ProgressFn progress) -> core::Result<std::unique_ptr<Index>> {
    index::IndexOptions opts;
    opts.extract = extract;
    auto idx = index::Index::Open(dbPath, std::move(progress), std::move(opts));
    if (!idx.ok()) return idx.error();
    return std::unique_ptr<Index>(std::make_unique<FileIndex>(std::move(idx).value()));
  };
}

}  // namespace qmh::agent
