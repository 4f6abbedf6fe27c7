/*
 * Turns the named tensors of a parsed model into the encoder's and decoder's weights, with linear
 * layers in float32 or in int8 with one scale per row. The model's dimensions are first derived
 * from a few tensor shapes, and each tensor is then checked against them, converted and released
 * from the source. That order matters, because releasing a tensor overwrites its recorded shape.
 * The calling thread does the file reads, while int8 row conversion is spread over the thread pool
 * when there is one.
 */
#include "speech/whisper/model_files/weights.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "speech/whisper/ops/gemm.h"
#include "speech/whisper/ops/thread_pool.h"
#include "speech/whisper/ops/vector_forms.h"
#include "speech/whisper/ops/vector_math.h"
#include "speech/whisper/ops/widen.h"
#include "speech/whisper/whisper.h"

namespace nalfor::whisper {

namespace {

NALFOR_VECTOR_BODY std::int32_t row_sum_body(const std::int8_t* q, std::int64_t n) {
  std::int32_t sum = 0;
  for (std::int64_t i = 0; i < n; ++i) sum += q[i];
  return sum;
}

std::int32_t row_sum(const std::int8_t* q, std::int64_t n) {
  // Chosen once, on the first call. Initialising a function-local static is thread-safe, which
  // matters because pool threads call this.
  static const auto form = simd::Forms<row_sum_body>::chosen();
  return form(q, n);
}

// Reads tensors out of a ModelBin it does not own and empties them as it goes. The ModelBin must
// outlive it, and a name that has been released fails the shape check if asked for again.
class Builder {
 public:
  Builder(ModelBin& bin, ComputeType compute, ThreadPool* pool) : bin_(bin), compute_(compute), pool_(pool) {}

  [[noreturn]] void fail(const std::string& what) const { throw EngineError(bin_.path.string() + ": " + what); }

  const RawVariable& var(const std::string& name) const { return bin_.get(name); }

  std::string shape_text(const std::vector<std::int64_t>& s) const {
    std::string t = "[";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
  }

  // The shape must match exactly: [1, d] is not accepted for [d]. The floats are a separate copy,
  // so the source can be released before they are returned.
  std::vector<float> tensor(const std::string& name, const std::vector<std::int64_t>& shape) {
    const RawVariable& v = var(name);
    if (v.shape != shape) {
      fail("variable '" + name + "' has shape " + shape_text(v.shape) + ", expected " + shape_text(shape));
    }
    std::vector<float> out = bin_.to_float(name);
    release(name);
    return out;
  }

  // Frees a variable's bytes once they have been converted. A deferred tensor holds none, so only
  // its shape changes. Passing an alias instead of a variable's own name does nothing, as only the
  // variables are searched.
  void release(const std::string& name, bool even_if_aliased = false) {
    // Keep the storage of alias targets: another name may still point at it.
    for (const auto& [alias, target] : bin_.aliases) {
      if (target == name && !even_if_aliased) return;
    }
    auto it = bin_.variables.find(name);
    if (it != bin_.variables.end()) {
      it->second.bytes.clear();
      it->second.bytes.shrink_to_fit();
      // Keeps elements() in step with the emptied bytes, so to_float would give an empty result
      // instead of copying from missing data.
      it->second.shape = {0};
    }
  }

  NormW norm(const std::string& prefix, int d) {
    return {tensor(prefix + "/gamma", {d}), tensor(prefix + "/beta", {d})};
  }

  // Fills either `w` or the int8 members, depending on the compute type. The bias stays float32 in
  // both.
  LinearW linear(const std::string& prefix, int out, int in, bool bias = true) {
    LinearW l;
    l.out = out;
    l.in = in;
    if (compute_ == ComputeType::int8) {
      quantized(prefix + "/weight", l);
    } else {
      l.w = tensor(prefix + "/weight", {out, in});
    }
    if (bias) l.b = tensor(prefix + "/bias", {out});
    return l;
  }

  // The int8 form of a weight: as stored when the file holds it in int8 with
  // its scales, otherwise quantized row by row from the file's floats, so
  // that no float32 copy of the whole matrix ever exists.
  void quantized(const std::string& name, LinearW& l) {
    const std::int64_t out = l.out, in = l.in;
    const RawVariable& shape_of = var(name);
    if (shape_of.shape != std::vector<std::int64_t>{out, in}) {
      fail("variable '" + name + "' has shape " + shape_text(shape_of.shape) + ", expected " + shape_text({out, in}));
    }
    const RawVariable& v = var(name);
    l.q.resize(static_cast<std::size_t>(out * in));
    l.scale.resize(static_cast<std::size_t>(out));
    if (v.dtype == DType::INT8 && bin_.find(name + "_scale")) {
      std::vector<float> s = bin_.to_float(name + "_scale");
      // One scale for the whole matrix is repeated for each row, because later code looks scales
      // up by row.
      if (s.size() == 1) s.assign(static_cast<std::size_t>(out), s[0]);
      if (static_cast<std::int64_t>(s.size()) != out) {
        fail("'" + name + "_scale' has " + std::to_string(s.size()) + " values for " + std::to_string(out) + " rows");
      }
      for (float x : s) {
        // Written as !(x > 0) so that NaN is refused too. A zero scale would break the division
        // that recovers the weight.
        if (!(x > 0.0f) || !std::isfinite(x)) fail("'" + name + "_scale' holds the invalid scale " + std::to_string(x));
      }
      auto* dst = reinterpret_cast<std::uint8_t*>(l.q.data());
      // The destination doubles as the read buffer, so deferred bytes land in place without a
      // second copy. Loaded bytes come back as a pointer to the variable's own storage and still
      // need copying.
      const std::uint8_t* src = bin_.read_range(name, 0, l.q.size(), dst);
      if (src != dst && !l.q.empty()) std::memcpy(dst, src, l.q.size());
      l.scale = std::move(s);
    } else if (v.dtype == DType::FLOAT32 || v.dtype == DType::FLOAT16 || v.dtype == DType::BFLOAT16) {
      // Bands of rows come from the file into one reused buffer (no fresh
      // pages per tensor), and each band's rows are converted on the pool.
      const DType dtype = v.dtype;
      const std::int64_t row_bytes = in * dtype_size(dtype);
      // As many whole rows as fit into BAND_BYTES: with 1280 float16 columns a row takes 2560
      // bytes and a band holds 1638 rows. The inner max avoids dividing by zero for an empty row,
      // and the outer one lets a row larger than the band through on its own.
      const std::int64_t band = std::max<std::int64_t>(1, BAND_BYTES / std::max<std::int64_t>(1, row_bytes));
      for (std::int64_t r0 = 0; r0 < out; r0 += band) {
        const std::int64_t rows = std::min(band, out - r0);
        // The read stays outside the parallel part, because the file stream is shared and has a
        // single position.
        const std::uint8_t* bytes =
            bin_.read_range(name, static_cast<std::uint64_t>(r0 * row_bytes),
                            static_cast<std::uint64_t>(rows * row_bytes), staging(rows * row_bytes));
        // All rows of the band must be converted before the loop goes on, since the next read
        // overwrites the staging buffer.
        for_rows(rows, [&](std::int64_t b, std::int64_t e) {
          // Each call has its own row buffer, so concurrent ranges do not share scratch space.
          std::vector<float> row(static_cast<std::size_t>(in));
          for (std::int64_t r = b; r < e; ++r) {
            const std::uint8_t* src = bytes + r * row_bytes;
            if (dtype == DType::FLOAT32) {
              std::memcpy(row.data(), src, static_cast<std::size_t>(row_bytes));
            } else if (dtype == DType::FLOAT16) {
              widen_half(src, in, row.data());
            } else {
              widen_bfloat16(src, in, row.data());
            }
            // `r` counts within the band and r0 + r within the matrix. In the second band of 1638
            // rows, r = 2 reads the band's row 2 and writes matrix row 1640.
            quantize_row(row.data(), static_cast<int>(in), &l.q[(r0 + r) * in], &l.scale[r0 + r]);
          }
        });
      }
    } else {  // int16, or int8 without scales: through float
      // Here the whole matrix exists as floats for a while. Int16 values are divided by their
      // stored scales, or by 1000 without any, and each row then gets a new int8 scale.
      const std::vector<float> f = bin_.to_float(name);
      for_rows(out, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r)
          quantize_row(&f[r * in], static_cast<int>(in), &l.q[r * in], &l.scale[r]);
      });
    }
    // Adding 128 to each activation to make it unsigned adds 128 times the row's sum to the
    // product, and this term cancels it. For weights 1, 2, -5 the sum is -2 and the term 256:
    // activations of 1 become 129, giving -258 + 256 = -2, the true product. The 32-bit arithmetic
    // holds for rows of up to 131071 columns.
    if (gemm::int8_unsigned_activations()) {
      l.compensation.resize(static_cast<std::size_t>(out));
      for_rows(out, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r) l.compensation[r] = -128 * row_sum(&l.q[r * in], in);
      });
    }
    // Must stay last, because `v` and the pointers from read_range refer to the variable's
    // storage.
    release(name);
  }

  // Convolutions are kept in float32 whatever the compute type, and their kernel width is fixed at
  // 3.
  ConvW conv(const std::string& prefix, int out, int in) {
    ConvW c;
    c.out = out;
    c.in = in;
    c.w = tensor(prefix + "/weight", {out, in, 3});
    c.b = tensor(prefix + "/bias", {out});
    return c;
  }

  // Looks for the first name not less than "prefix/layer_n/" in the sorted map and stops when it
  // lacks that prefix. The closing slash keeps layer_1 from matching layer_10. Counting ends at
  // the first gap, so layers 0, 1 and 3 count as 2.
  int count_layers(const std::string& prefix) const {
    int n = 0;
    while (true) {
      const std::string p = prefix + "/layer_" + std::to_string(n) + "/";
      auto it = bin_.variables.lower_bound(p);
      if (it == bin_.variables.end() || it->first.compare(0, p.size(), p) != 0) break;
      ++n;
      if (n > 1000) fail("too many layers under '" + prefix + "'");
    }
    return n;
  }

  int heads(const std::string& name, int d) const {
    double h = bin_.scalar(name);
    // The range is tested before the remainder, so the divisor cannot be zero: 0.5 would otherwise
    // be cut to 0.
    if (h < 1 || h > d || d % static_cast<int>(h) != 0) {
      fail("'" + name + "' = " + std::to_string(h) + " does not divide the model width " + std::to_string(d));
    }
    return static_cast<int>(h);
  }

 private:
  static constexpr std::int64_t BAND_BYTES = std::int64_t{4} << 20;

  // The buffer only grows and its contents are not kept when it does. A pointer from an earlier
  // call is invalid after a larger request.
  std::uint8_t* staging(std::int64_t bytes) {
    if (staging_bytes_ < bytes) {
      staging_ = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(bytes));
      staging_bytes_ = bytes;
    }
    return staging_.get();
  }

  // Rows of a matrix are converted independently: spread over the pool.
  void for_rows(std::int64_t rows, const std::function<void(std::int64_t, std::int64_t)>& fn) {
    // `fn` receives half-open row ranges and may run on several threads at once, so it must write
    // only to its own rows. Without a pool, one call covers all rows on the calling thread.
    if (pool_) {
      pool_->parallel_for(rows, 64, fn);
    } else {
      fn(0, rows);
    }
  }

  ModelBin& bin_;
  ComputeType compute_;
  ThreadPool* pool_;
  std::unique_ptr<std::uint8_t[]> staging_;
  std::int64_t staging_bytes_ = 0;
};

// Maps the row's largest magnitude to 127. For weights 0.5, -1 and 0.25 the scale is 127, the
// products are 63.5, -127 and 31.75, and the stored values are 64, -127 and 32. The value -128 is
// never produced.
NALFOR_VECTOR_BODY void quantize_row_body(const float* w, int cols, std::int8_t* q, float* scale) {
  // A row of zeros, or one whose maximum is not finite, gets scale 1, so dividing by the scale
  // later stays defined.
  const float amax = simd::largest_magnitude(w, cols);
  // The scale is kept in float32, and the weights are rounded with that very
  // value: the product of two floats is exact in double, and adding and
  // removing 1.5 * 2^52 rounds it half to even without a call that would stop
  // the loop from vectorising.
  const float s = amax == 0.0f || !std::isfinite(amax) ? 1.0f : static_cast<float>(127.0 / amax);
  *scale = s;
  constexpr double ROUNDER = 6755399441055744.0;
  for (int i = 0; i < cols; ++i) {
    double v = static_cast<double>(w[i]) * s;
    // The clamps bring infinite weights to ±127, within int8 range. NaN passes through both,
    // because its comparisons are false, and is caught by the self-comparison below.
    v = v > 127.0 ? 127.0 : v;
    v = v < -127.0 ? -127.0 : v;
    v = v == v ? (v + ROUNDER) - ROUNDER : 0.0;  // a NaN weight becomes 0
    q[i] = static_cast<std::int8_t>(static_cast<std::int32_t>(v));
  }
}

}  // namespace

void quantize_row(const float* w, int cols, std::int8_t* q, float* scale) {
  static const auto form = simd::Forms<quantize_row_body>::chosen();
  form(w, cols, q, scale);
}

// Copies out one token's embedding as floats. `token` must lie between 0 and the vocabulary size
// minus 1, since it indexes the arrays directly.
void WhisperWeights::embedding_row(int token, float* out) const {
  const std::size_t d = static_cast<std::size_t>(embeddings.in);
  // Rows lie one after another: with a width of 4, token 3 starts at element 12.
  const std::size_t at = static_cast<std::size_t>(token) * d;
  if (!embeddings.quantized()) {
    std::memcpy(out, &embeddings.w[at], d * sizeof(float));
    return;
  }
  const float s = embeddings.scale[static_cast<std::size_t>(token)];
  // Undoes quantize_row up to rounding: a stored 64 with scale 128 gives 0.5.
  for (std::size_t c = 0; c < d; ++c) out[c] = static_cast<float>(embeddings.q[at + c]) / s;
}

// Adds up four-byte values in `n` and int8 weights in `bytes`. Members that a layer's form leaves
// empty add nothing, so the same sum serves both compute types, and a tied projection is not
// counted twice.
std::size_t WhisperWeights::parameter_bytes() const {
  std::size_t n = 0, bytes = 0;
  auto lin = [&](const LinearW& l) {
    n += l.w.size() + l.b.size() + l.scale.size() + l.compensation.size();
    bytes += l.q.size();
  };
  auto nrm = [&](const NormW& x) { n += x.gamma.size() + x.beta.size(); };
  n += conv1.w.size() + conv1.b.size() + conv2.w.size() + conv2.b.size();
  n += encoder_positions.size() + decoder_positions.size();
  lin(embeddings);
  lin(projection);
  for (const auto& l : encoder) {
    nrm(l.attn_norm);
    lin(l.qkv);
    lin(l.attn_out);
    nrm(l.ffn_norm);
    lin(l.fc1);
    lin(l.fc2);
  }
  for (const auto& l : decoder) {
    nrm(l.self_norm);
    lin(l.self_qkv);
    lin(l.self_out);
    nrm(l.cross_norm);
    lin(l.cross_q);
    lin(l.cross_kv);
    lin(l.cross_out);
    nrm(l.ffn_norm);
    lin(l.fc1);
    lin(l.fc2);
  }
  nrm(encoder_norm);
  nrm(decoder_norm);
  return n * sizeof(float) + bytes;
}

// Uses up `bin`: tensors are released as they are converted, so a second build needs a freshly
// read ModelBin. A null pool is allowed and means that the rows are converted on the calling
// thread.
WhisperWeights build_weights(ModelBin& bin, ComputeType compute, ThreadPool* pool) {
  Builder b(bin, compute, pool);
  WhisperWeights w;
  w.compute = compute;
  Dims& d = w.dims;

  const RawVariable& conv1 = b.var("encoder/conv1/weight");
  if (conv1.shape.size() != 3 || conv1.shape[2] != 3 || conv1.shape[0] <= 0 || conv1.shape[1] <= 0) {
    b.fail("variable 'encoder/conv1/weight' has shape " + b.shape_text(conv1.shape) +
           ", expected [d_model, n_mels, 3]");
  }
  // d_model has to be known before the checks below, which compare the other tensors' widths with
  // it.
  d.d_model = static_cast<int>(conv1.shape[0]);
  d.n_mels = static_cast<int>(conv1.shape[1]);
  const RawVariable& emb = b.var("decoder/embeddings/weight");
  if (emb.shape.size() != 2 || emb.shape[1] != d.d_model || emb.shape[0] <= 0) {
    b.fail("variable 'decoder/embeddings/weight' has shape " + b.shape_text(emb.shape) + ", expected [vocab, " +
           std::to_string(d.d_model) + "]");
  }
  d.vocab = static_cast<int>(emb.shape[0]);
  auto rows_of = [&](const std::string& name) {
    const RawVariable& v = b.var(name);
    if (v.shape.size() != 2 || v.shape[1] != d.d_model || v.shape[0] <= 0) {
      b.fail("variable '" + name + "' has shape " + b.shape_text(v.shape) + ", expected [positions, " +
             std::to_string(d.d_model) + "]");
    }
    return static_cast<int>(v.shape[0]);
  };
  d.audio_positions = rows_of("encoder/position_encodings/encodings");
  d.text_positions = rows_of("decoder/position_encodings/encodings");
  // More than 1500 rows are accepted, and all of them are loaded.
  if (d.audio_positions < 1500) {
    b.fail("'encoder/position_encodings/encodings' has " + std::to_string(d.audio_positions) +
           " rows, a 30 s window needs 1500");
  }
  const RawVariable& fc1 = b.var("encoder/layer_0/ffn/linear_0/weight");
  if (fc1.shape.size() != 2 || fc1.shape[0] <= 0) {
    b.fail("variable 'encoder/layer_0/ffn/linear_0/weight' has shape " + b.shape_text(fc1.shape) +
           ", expected [ffn, d_model]");
  }
  // This one width serves the encoder and the decoder alike. A layer with a different one fails
  // the shape check when it is loaded, as does a wrong second dimension here.
  d.ffn = static_cast<int>(fc1.shape[0]);
  d.encoder_heads = b.heads("encoder/num_heads", d.d_model);
  d.decoder_heads = b.heads("decoder/num_heads", d.d_model);
  d.encoder_layers = b.count_layers("encoder");
  d.decoder_layers = b.count_layers("decoder");
  if (d.encoder_layers == 0) b.fail("missing variable 'encoder/layer_0/...': no encoder layers");
  if (d.decoder_layers == 0) b.fail("missing variable 'decoder/layer_0/...': no decoder layers");

  const int D = d.d_model;
  w.conv1 = b.conv("encoder/conv1", D, d.n_mels);
  w.conv2 = b.conv("encoder/conv2", D, D);
  w.encoder_positions = b.tensor("encoder/position_encodings/encodings", {d.audio_positions, D});
  for (int i = 0; i < d.encoder_layers; ++i) {
    const std::string p = "encoder/layer_" + std::to_string(i);
    EncoderLayerW l;
    l.attn_norm = b.norm(p + "/self_attention/layer_norm", D);
    // One matrix yields query, key and value together, hence three times the width in rows: for D
    // = 512 it is [1536, 512].
    l.qkv = b.linear(p + "/self_attention/linear_0", 3 * D, D);
    l.attn_out = b.linear(p + "/self_attention/linear_1", D, D);
    l.ffn_norm = b.norm(p + "/ffn/layer_norm", D);
    l.fc1 = b.linear(p + "/ffn/linear_0", d.ffn, D);
    l.fc2 = b.linear(p + "/ffn/linear_1", D, d.ffn);
    w.encoder.push_back(std::move(l));
  }
  w.encoder_norm = b.norm("encoder/layer_norm", D);

  // Tying is recognised only by this exact alias. The projection then stays empty, and the
  // embedding matrix is converted just once.
  const bool tied = bin.aliases.count("decoder/projection/weight") &&
                    bin.aliases.at("decoder/projection/weight") == "decoder/embeddings/weight";
  // When an alias points at the embeddings, linear() leaves their source bytes in place, and the
  // forced release at the end frees them.
  w.embeddings = b.linear("decoder/embeddings", d.vocab, D, false);
  if (!tied) w.projection = b.linear("decoder/projection", d.vocab, D, false);
  w.decoder_positions = b.tensor("decoder/position_encodings/encodings", {d.text_positions, D});
  for (int i = 0; i < d.decoder_layers; ++i) {
    const std::string p = "decoder/layer_" + std::to_string(i);
    DecoderLayerW l;
    l.self_norm = b.norm(p + "/self_attention/layer_norm", D);
    l.self_qkv = b.linear(p + "/self_attention/linear_0", 3 * D, D);
    l.self_out = b.linear(p + "/self_attention/linear_1", D, D);
    l.cross_norm = b.norm(p + "/attention/layer_norm", D);
    l.cross_q = b.linear(p + "/attention/linear_0", D, D);
    // Queries have a matrix of their own here, while keys and values share one with 2 * D rows.
    l.cross_kv = b.linear(p + "/attention/linear_1", 2 * D, D);
    l.cross_out = b.linear(p + "/attention/linear_2", D, D);
    l.ffn_norm = b.norm(p + "/ffn/layer_norm", D);
    l.fc1 = b.linear(p + "/ffn/linear_0", d.ffn, D);
    l.fc2 = b.linear(p + "/ffn/linear_1", D, d.ffn);
    w.decoder.push_back(std::move(l));
  }
  w.decoder_norm = b.norm("decoder/layer_norm", D);
  // The tied projection reads nothing more from the file.
  b.release("decoder/embeddings/weight", true);
  return w;
}

}  // namespace nalfor::whisper
