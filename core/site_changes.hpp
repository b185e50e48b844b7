#pragma once
// Which site directories changed since the periodic pass last examined them.
//
// Examining every site on every pass (listing its directory, opening its content folders)
// costs time in proportion to the number of sites, about 25 µs each, when nothing changed. So
// the directories the pass reads are watched with inotify: the start directory (sites made,
// removed, renamed, their permissions changed) and each site and subdomain directory
// (subdomains and content folders made, removed, renamed, their permissions changed), and a
// pass examines only the sites an event named. Events are queued as the changes happen, so,
// unlike modification times, they miss no change made in the same clock tick as a read, nor a
// directory replaced by another with the same times.
//
// Where the watches may miss a change the pass examines everything, as before: the event queue
// overflowed; the start directory itself changed (permissions, renamed, replaced, a mount
// made or removed under it); its file system may not report every change (network, FUSE, any
// type not known to be local) or ignores the case of names. A site that cannot be watched
// faithfully (a symbolic link, another mount, the system's limit of watches reached) stays
// pending: every pass examines it. The content of the content folders is never watched: the
// pass does not read it.
//
// Used by the pass alone, under the pass lock.
#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorna {

class SiteChanges {
 public:
  SiteChanges() = default;
  ~SiteChanges();
  SiteChanges(const SiteChanges&) = delete;
  SiteChanges& operator=(const SiteChanges&) = delete;

  // Collects the events since the last call. True when the watches are in place for this start
  // directory and content folder and have seen every change since `start`: the names of the
  // start directory to examine are then in `pending()`. False when the pass must examine
  // everything; the watches are dropped, and `start` sets them up again.
  bool resume(const std::string& startDir, const std::string& contentDir);

  // Drops every watch, watches `startDir`, then lists it into `names` as `listDirectory` does
  // and returns 0 or the listing's errno. When the listing succeeds and the start directory can
  // be watched faithfully, `watching()` is true; the caller then watches and examines every
  // name listed, and nothing is pending but what `watchSite` keeps so.
  int start(const std::string& startDir, const std::string& contentDir,
            std::vector<std::string>& names);

  // Watches the directory `name` of the start directory and its subdomain directories (the
  // names that pass `pairNameOk`). Called before the pass reads them, so that any change made
  // after the reads shows up at the next `resume`. A site whose directories cannot all be
  // watched faithfully stays pending.
  void watchSite(const std::string& name);

  // The pass examined `name` after `watchSite` (or found its directories unchanged): it is no
  // longer pending, unless it stays so.
  void examined(const std::string& name);
  // `name` is examined again at the next pass, whatever the events say (a listing failed for a
  // reason that may pass).
  void keepPending(const std::string& name);

  const std::set<std::string>& pending() const { return pending_; }
  bool watching() const { return events_ >= 0; }
  void stop();

 private:
  void watchStartDirectory(const std::string& dir, const std::string& contentDir);
  bool drainEvents();
  bool sameStartDirectory() const;
  bool sameMounts();
  bool addWatch(const std::string& path, const std::string& name);
  bool watchable(const std::string& path, bool& directory) const;

  int events_ = -1;  // the inotify descriptor
  int mounts_ = -1;  // /proc/self/mountinfo, which polls readable when the mount table changes
  int startWatch_ = -1;
  std::string startDir_;
  std::string contentDir_;
  std::string mountPrefix_;  // the start directory's real path + "/", as mountinfo writes it
  std::vector<std::string> mountsUnder_;  // the mountinfo lines of the mounts under it
  std::uint64_t startMount_ = 0;          // mount id of the start directory (0: unknown)
  dev_t startDevice_ = 0;
  ino_t startInode_ = 0;
  std::unordered_map<int, std::string> siteOfWatch_;  // watch descriptor -> start-directory name
  std::set<std::string> pending_;
  std::set<std::string> again_;  // pending whatever the events say
};

}  // namespace vorna
