/*
 * Builds a GPT-2 network out of registered submodules and runs it from token ids to logits. The
 * strings passed to register_module and register_parameter join into the dotted parameter names by
 * which the trainer later finds each tensor. In the forward pass, token and position vectors are
 * summed, go through the blocks in order and a final norm, and are then multiplied by the token
 * embedding again, giving one score per vocabulary entry.
 */
#include "trainable_gpt2.h"

#include <cmath>

namespace plumaris::train {

Conv1DImpl::Conv1DImpl(int64_t in, int64_t out) {
    weight = register_parameter("weight", torch::randn({in, out}) * 0.02);
    bias = register_parameter("bias", torch::zeros({out}));
}

AttentionImpl::AttentionImpl(int64_t n_embd, int64_t n_head_) : n_head(n_head_) {
    c_attn = register_module("c_attn", Conv1D(n_embd, 3 * n_embd));
    c_proj = register_module("c_proj", Conv1D(n_embd, n_embd));
}

torch::Tensor AttentionImpl::forward(const torch::Tensor& x) {
    // E must be a multiple of n_head, or the views below do not fit: width 256 with 4 heads gives
    // hd = 64.
    const int64_t B = x.size(0), T = x.size(1), E = x.size(2), hd = E / n_head;
    const auto qkv = c_attn(x).split(E, 2);                          // 3 x [B, T, E]
    const auto q = qkv[0].view({B, T, n_head, hd}).transpose(1, 2);  // [B, H, T, hd]
    const auto k = qkv[1].view({B, T, n_head, hd}).transpose(1, 2);  // [B, H, T, hd]
    const auto v = qkv[2].view({B, T, n_head, hd}).transpose(1, 2);  // [B, H, T, hd]
    auto att = torch::matmul(q, k.transpose(-2, -1)) / std::sqrt(static_cast<double>(hd));  // [B, H, T, T]
    // True above the diagonal: for T = 3, row 0 hides columns 1 and 2, and row 2 hides none. A
    // score of minus infinity becomes a softmax weight of 0, so no position draws on a later one.
    const auto hidden = torch::ones({T, T}, torch::dtype(torch::kBool).device(x.device())).triu(1);
    att = torch::softmax(att.masked_fill(hidden, -std::numeric_limits<float>::infinity()), -1);
    // transpose only changes the strides, so the data must be made contiguous before view can join
    // the heads.
    const auto y = torch::matmul(att, v).transpose(1, 2).contiguous().view({B, T, E});  // [B, T, E]
    return c_proj(y);
}

MLPImpl::MLPImpl(int64_t n_embd, int64_t n_inner) {
    c_fc = register_module("c_fc", Conv1D(n_embd, n_inner));
    c_proj = register_module("c_proj", Conv1D(n_inner, n_embd));
}

BlockImpl::BlockImpl(const GPT2Config& c) {
    const auto ln = torch::nn::LayerNormOptions({c.n_embd}).eps(c.layer_norm_epsilon);
    ln_1 = register_module("ln_1", torch::nn::LayerNorm(ln));
    attn = register_module("attn", Attention(c.n_embd, c.n_head));
    ln_2 = register_module("ln_2", torch::nn::LayerNorm(ln));
    mlp = register_module("mlp", MLP(c.n_embd, c.n_inner));
    // Residual projections start small, so a deep stack starts near identity.
    torch::NoGradGuard no_grad;
    // Each block adds two residual terms, so the stack adds 2 * n_layer of them: 4 layers give 1 /
    // sqrt(8), about 0.354.
    const double scale = 1.0 / std::sqrt(2.0 * static_cast<double>(c.n_layer));
    attn->c_proj->weight.mul_(scale);
    mlp->c_proj->weight.mul_(scale);
}

torch::Tensor BlockImpl::forward(torch::Tensor x) {
    x = x + attn(ln_1(x));
    return x + mlp(ln_2(x));
}

TrainableGPT2Impl::TrainableGPT2Impl(const GPT2Config& c) : config(c) {
    wte = register_module("wte", torch::nn::Embedding(c.vocab_size, c.n_embd));
    wpe = register_module("wpe", torch::nn::Embedding(c.n_positions, c.n_embd));
    h = register_module("h", torch::nn::ModuleList());
    for (int64_t i = 0; i < c.n_layer; ++i) h->push_back(Block(c));
    ln_f = register_module("ln_f", torch::nn::LayerNorm(torch::nn::LayerNormOptions({c.n_embd}).eps(c.layer_norm_epsilon)));
    torch::NoGradGuard no_grad;
    // wte is also the output matrix, so its spread sets the size of the first logits too.
    wte->weight.normal_(0.0, 0.02);
    wpe->weight.normal_(0.0, 0.01);
}

torch::Tensor TrainableGPT2Impl::forward(const torch::Tensor& idx) {
    const int64_t T = idx.size(1);
    // Positions count from 0, so T must not exceed n_positions, the number of rows in wpe.
    const auto pos = torch::arange(T, torch::dtype(torch::kLong).device(idx.device()));
    auto x = wte(idx) + wpe(pos);  // [B, T, E]
    for (const auto& block : *h) x = block->as<Block>()->forward(x);
    x = ln_f(x);
    return torch::matmul(x, wte->weight.t());  // [B, T, V]
}

}  // namespace plumaris::train
