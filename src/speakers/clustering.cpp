// Agglomerative clustering of voice embeddings and the frame vote that builds the turns.
// The linkage keeps each cluster's nearest active neighbour, so a step scans the active
// clusters once and searches again only for those whose neighbour took part in the merge.
#include "speakers/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace bf::speakers {

namespace {

std::unexpected<DiarizeError> cancelled() { return std::unexpected(DiarizeError{DiarizeErrorKind::Cancelled, "cancelled"}); }
bool is_set(const std::atomic<bool>* c) { return c && c->load(); }

// One single-precision value per unordered pair i < j.
class PairTable {
 public:
  explicit PairTable(std::size_t n) : n_(n), d_(n < 2 ? 0 : n * (n - 1) / 2) {}
  float& at(std::size_t i, std::size_t j) {
    if (i > j) std::swap(i, j);
    return d_[i * (2 * n_ - i - 1) / 2 + (j - i - 1)];
  }
 private:
  std::size_t n_;
  std::vector<float> d_;
};

double dot(const std::array<float, kEmbeddingDim>& a, const std::array<float, kEmbeddingDim>& b) {
  double s = 0;
  for (std::size_t i = 0; i < kEmbeddingDim; ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

std::size_t label_count(const Labels& l) { return l.empty() ? 0 : *std::max_element(l.begin(), l.end()) + 1; }

}  // namespace

std::expected<std::vector<MergeStep>, DiarizeError> build_linkage(Embeddings e, LinkageMode mode,
                                                                  const std::atomic<bool>* cancel) {
  const std::size_t n = e.size();
  std::vector<MergeStep> merges;
  if (n < 2) return merges;
  PairTable d(n);
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 63) == 0 && is_set(cancel)) return cancelled();
    for (std::size_t j = i + 1; j < n; ++j) {
      double s = 0;
      for (std::size_t k = 0; k < kEmbeddingDim; ++k) {
        double x = static_cast<double>(e[i].v[k]) - e[j].v[k];
        s += x * x;
      }
      d.at(i, j) = static_cast<float>(mode == LinkageMode::Centroid ? s : std::sqrt(s));
    }
  }
  // Each cluster k keeps a lower bound of its distance to the nearest active cluster above it
  // (pairs are looked at from their lower index), and the cluster that gave it. A step takes
  // the smallest bound; when that bound is stale (its neighbour merged away or the distance
  // grew) the neighbour is searched again and the step looks anew. The pair merged is then
  // the closest pair, as a full search would find it, and a merge costs one pass over the
  // clusters instead of a new search for every cluster whose neighbour took part.
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<bool> active(n, true);
  std::vector<std::size_t> size(n, 1), node(n), nn(n, n);
  std::vector<double> nnd(n, inf);
  std::iota(node.begin(), node.end(), 0);
  auto search = [&](std::size_t k) {
    nnd[k] = inf;
    nn[k] = n;
    for (std::size_t j = k + 1; j < n; ++j)
      if (active[j] && static_cast<double>(d.at(k, j)) < nnd[k]) {
        nnd[k] = d.at(k, j);
        nn[k] = j;
      }
  };
  for (std::size_t k = 0; k + 1 < n; ++k) search(k);
  merges.reserve(n - 1);
  for (std::size_t step = 0; step + 1 < n; ++step) {
    if ((step & 63) == 0 && is_set(cancel)) return cancelled();
    std::size_t a = n;
    while (true) {
      a = n;
      for (std::size_t k = 0; k < n; ++k)
        if (active[k] && nn[k] < n && (a == n || nnd[k] < nnd[a])) a = k;
      if (active[nn[a]] && static_cast<double>(d.at(a, nn[a])) == nnd[a]) break;
      search(a);
    }
    std::size_t lo = a, hi = nn[a];
    double dist = nnd[a];
    double height = mode == LinkageMode::Centroid ? std::sqrt(std::max(dist, 0.0)) : dist;
    merges.push_back({std::min(node[lo], node[hi]), std::max(node[lo], node[hi]), height});
    double nlo = static_cast<double>(size[lo]), nhi = static_cast<double>(size[hi]);
    active[hi] = false;
    for (std::size_t k = 0; k < n; ++k) {
      if (!active[k] || k == lo) continue;
      double avg = (nlo * d.at(k, lo) + nhi * d.at(k, hi)) / (nlo + nhi);
      if (mode == LinkageMode::Centroid) avg = std::max(0.0, avg - nlo * nhi * dist / ((nlo + nhi) * (nlo + nhi)));
      d.at(k, lo) = static_cast<float>(avg);
      // A cluster below lo sees the new distance from its side; a decrease is exact news.
      if (k < lo && static_cast<double>(d.at(k, lo)) < nnd[k]) {
        nnd[k] = d.at(k, lo);
        nn[k] = lo;
      }
    }
    size[lo] += size[hi];
    node[lo] = n + step;
    nnd[hi] = inf;
    nn[hi] = n;
    search(lo);
  }
  return merges;
}

Labels relabel_compact(const Labels& labels) {
  std::map<std::uint32_t, std::uint32_t> to;
  for (auto l : labels) to.emplace(l, 0);
  std::uint32_t next = 0;
  for (auto& [k, v] : to) v = next++;
  Labels out;
  out.reserve(labels.size());
  for (auto l : labels) out.push_back(to[l]);
  return out;
}

Labels all_one_cluster(std::size_t n) { return Labels(n, 0); }

std::vector<std::array<float, kEmbeddingDim>> cluster_centroids(Embeddings e, const Labels& labels, std::size_t k) {
  std::vector<std::array<float, kEmbeddingDim>> c(k);
  for (auto& v : c) v.fill(0.0f);
  for (std::size_t i = 0; i < labels.size() && i < e.size(); ++i)
    if (labels[i] < k)
      for (std::size_t j = 0; j < kEmbeddingDim; ++j) c[labels[i]][j] += e[i].v[j];
  for (auto& v : c) {
    double ss = 0;
    for (float x : v) ss += static_cast<double>(x) * x;
    double len = std::sqrt(ss);
    if (len > 0)
      for (float& x : v) x = static_cast<float>(x / len);
  }
  return c;
}

std::size_t min_cluster_size(std::size_t n, float share) {
  // nearbyint rounds half to even in the default rounding mode.
  double m = std::nearbyint(static_cast<double>(n) * static_cast<double>(share));
  return static_cast<std::size_t>(std::max(3.0, m));
}

Labels cut_linkage(double threshold, float min_share, Embeddings e, const std::vector<MergeStep>& merges) {
  const std::size_t n = e.size();
  if (n == 0) return {};
  std::vector<std::size_t> rep(n + merges.size());
  std::iota(rep.begin(), rep.begin() + static_cast<std::ptrdiff_t>(n), 0);
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // The tree is cut from the root down: a node merged at or below the threshold holds all
  // its leaves, whatever heights lie under it. Centroid linkage on unit voice embeddings
  // joins a person's first pairs high (about sqrt(2 - 2 cos), 0.89 at a cosine of 0.6) and
  // the rest of that person lower as the centroid firms up; carrying the highest height up
  // the tree would leave every person at a realistic spread in pieces, then all one person.
  std::vector<char> joined(n + merges.size(), 0);
  for (std::size_t s = merges.size(); s-- > 0;) {
    const auto& m = merges[s];
    joined[n + s] = joined[n + s] || m.height <= threshold;
    joined[m.a] = joined[m.b] = joined[n + s];
  }
  for (std::size_t s = 0; s < merges.size(); ++s) {
    const auto& m = merges[s];
    rep[n + s] = rep[m.a];
    if (!joined[n + s]) continue;
    std::size_t ra = find(rep[m.a]), rb = find(rep[m.b]);
    if (ra == rb) continue;
    if (ra < rb) parent[rb] = ra;
    else parent[ra] = rb;
  }
  Labels labels(n);
  std::map<std::size_t, std::uint32_t> by_root;
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = by_root.try_emplace(find(i), static_cast<std::uint32_t>(by_root.size()));
    labels[i] = it->second;
  }
  const std::size_t k = by_root.size();
  double min_size = static_cast<double>(min_cluster_size(n, min_share));
  std::vector<std::size_t> count(k, 0);
  for (auto l : labels) ++count[l];
  std::vector<bool> big(k);
  bool any = false;
  for (std::size_t l = 0; l < k; ++l) any |= (big[l] = static_cast<double>(count[l]) >= min_size);
  if (!any) return all_one_cluster(n);
  auto cent = cluster_centroids(e, labels, k);
  for (std::size_t i = 0; i < n; ++i) {
    if (big[labels[i]]) continue;
    std::optional<std::uint32_t> best;
    double best_dot = 0;
    for (std::uint32_t l = 0; l < k; ++l) {
      if (!big[l]) continue;
      double dd = dot(e[i].v, cent[l]);
      if (!best || dd > best_dot) {
        best = l;
        best_dot = dd;
      }
    }
    labels[i] = *best;
  }
  return relabel_compact(labels);
}

std::expected<Labels, DiarizeError> cluster_to_count(Embeddings e, std::uint32_t k, float start_threshold,
                                                     float min_share, const std::atomic<bool>* cancel) {
  const std::size_t n = e.size();
  if (n == 0) return Labels{};
  if (n == 1) return Labels{0};
  auto merges = build_linkage(e, LinkageMode::Average, cancel);
  if (!merges) return std::unexpected(merges.error());
  double t = static_cast<double>(start_threshold);
  Labels labels = cut_linkage(t, min_share, e, *merges);
  while (t > 0.2 && label_count(labels) < k) {
    if (is_set(cancel)) return cancelled();
    t -= 0.05;
    labels = cut_linkage(t, min_share, e, *merges);
  }
  while (label_count(labels) > k) {
    if (is_set(cancel)) return cancelled();
    std::size_t kk = label_count(labels);
    std::vector<std::size_t> count(kk, 0);
    for (auto l : labels) ++count[l];
    std::size_t small = 0;
    for (std::size_t l = 1; l < kk; ++l)
      if (count[l] < count[small]) small = l;
    auto cent = cluster_centroids(e, labels, kk);
    std::optional<std::size_t> into;
    double best = 0;
    for (std::size_t l = 0; l < kk; ++l) {
      if (l == small) continue;
      double dd = dot(cent[small], cent[l]);
      if (!into || dd > best) {
        into = l;
        best = dd;
      }
    }
    for (auto& l : labels)
      if (l == small) l = static_cast<std::uint32_t>(*into);
    labels = relabel_compact(labels);
  }
  return labels;
}

namespace {

std::expected<Labels, DiarizeError> assign_exact(Embeddings e, const DiarizeParams& p, const std::atomic<bool>* cancel) {
  const std::size_t n = e.size();
  std::uint32_t k = p.head_count.value_or(0);
  if (k == 0) {
    if (n == 0) return Labels{};
    if (n == 1) return Labels{0};
    auto merges = build_linkage(e, LinkageMode::Centroid, cancel);
    if (!merges) return std::unexpected(merges.error());
    if (is_set(cancel)) return cancelled();
    return cut_linkage(static_cast<double>(p.auto_threshold), p.auto_min_share, e, *merges);
  }
  if (k == 1) return all_one_cluster(n);
  return cluster_to_count(e, k, p.count_start_threshold, p.count_min_share, cancel);
}

}  // namespace

std::expected<Labels, DiarizeError> assign_labels(Embeddings e, const DiarizeParams& p, const std::atomic<bool>* cancel,
                                                  std::size_t max_linkage) {
  const std::size_t n = e.size();
  const std::size_t cap = std::max<std::size_t>(max_linkage, 2);
  if (n <= cap) return assign_exact(e, p, cancel);
  // A long meeting: cluster an evenly spread subset exactly, then give every other
  // embedding the label whose centroid lies nearest (largest dot product).
  std::vector<VoiceEmbedding> subset(cap);
  std::vector<std::size_t> picked(cap);
  for (std::size_t j = 0; j < cap; ++j) {
    picked[j] = j * n / cap;
    subset[j] = e[picked[j]];
  }
  auto sub = assign_exact(subset, p, cancel);
  if (!sub) {
    wipe_vector(subset);
    return sub;
  }
  std::size_t k = label_count(*sub);
  auto cent = cluster_centroids(subset, *sub, k);
  wipe_vector(subset);
  Labels labels(n, 0);
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if ((i & 1023) == 0 && is_set(cancel)) return cancelled();
    if (next < cap && picked[next] == i) {
      labels[i] = (*sub)[next++];
      continue;
    }
    std::uint32_t best = 0;
    double best_dot = 0;
    for (std::uint32_t l = 0; l < k; ++l) {
      double dd = dot(e[i].v, cent[l]);
      if (l == 0 || dd > best_dot) {
        best = l;
        best_dot = dd;
      }
    }
    labels[i] = best;
  }
  wipe_vector(cent);
  return relabel_compact(labels);
}

Turns reconstruct_turns(std::size_t n, std::span<const std::size_t> starts, const Segmentation& seg, Embeddings e,
                        const Labels& labels, double turn_gap) {
  Turns out;
  if (n < kFrameSpan) return out;
  const std::size_t g_count = (n - kFrameSpan) / kFrameStep + 1;
  const std::size_t k = labels.empty() ? 1 : label_count(labels);
  const std::size_t f = seg.frames;
  // (window, local speaker) -> label
  std::map<std::pair<std::size_t, int>, std::uint32_t> label_of;
  for (std::size_t i = 0; i < std::min(e.size(), labels.size()); ++i) label_of[{e[i].window, e[i].speaker}] = labels[i];
  std::vector<std::array<int, 3>> window_labels(starts.size(), {-1, -1, -1});
  for (const auto& [key, l] : label_of)
    if (key.first < window_labels.size()) window_labels[key.first][static_cast<std::size_t>(key.second)] = static_cast<int>(l);

  // Frames in order; the windows covering a frame are a sliding range of the plan.
  std::vector<float> votes(k, 0.0f);
  std::vector<std::optional<std::uint32_t>> frame_label;  // only while building runs
  struct Run {
    std::size_t start, end;
    std::uint32_t label;
  };
  std::vector<Run> runs;
  std::size_t first_w = 0;
  for (std::size_t g = 0; g < g_count; ++g) {
    float covered = 0, active = 0;
    std::fill(votes.begin(), votes.end(), 0.0f);
    while (first_w < starts.size() && starts[first_w] / kFrameStep + f <= g) ++first_w;
    for (std::size_t w = first_w; w < starts.size(); ++w) {
      std::size_t g0 = starts[w] / kFrameStep;
      if (g0 > g) break;
      if (g0 >= g_count) continue;
      std::size_t end = std::min(g0 + f, g_count);
      if (g >= end) continue;
      std::uint8_t mask = seg.masks[w * f + (g - g0)];
      covered += 1;
      if (mask == 0) continue;
      active += 1;
      for (int b = 0; b < 3; ++b)
        if ((mask >> b) & 1)
          if (int l = window_labels[w][static_cast<std::size_t>(b)]; l >= 0) votes[static_cast<std::size_t>(l)] += 1;
    }
    std::optional<std::uint32_t> label;
    if (active / std::max(covered, 1.0f) > 0.5f) {
      std::size_t best = 0;
      for (std::size_t l = 1; l < k; ++l)
        if (votes[l] > votes[best]) best = l;
      if (votes[best] > 0) label = static_cast<std::uint32_t>(best);
    }
    if (label) {
      if (!runs.empty() && runs.back().end == g && runs.back().label == *label) runs.back().end = g + 1;
      else runs.push_back({g, g + 1, *label});
    }
  }
  std::map<std::uint32_t, std::uint32_t> person_of;
  for (const auto& r : runs) {
    auto [it, fresh] = person_of.try_emplace(r.label, static_cast<std::uint32_t>(person_of.size()));
    std::uint32_t p = it->second;
    if (fresh) out.people_seconds.push_back(0.0);
    double t0 = static_cast<double>(r.start) * 270.0 / 16000.0, t1 = static_cast<double>(r.end) * 270.0 / 16000.0;
    out.people_seconds[p] += t1 - t0;
    if (!out.turns.empty() && out.turns.back().person == p && t0 - out.turns.back().end < turn_gap)
      out.turns.back().end = t1;
    else
      out.turns.push_back({t0, t1, p});
  }
  for (double& s : out.people_seconds) s = std::round(s * 10.0) / 10.0;
  return out;
}

}  // namespace bf::speakers
