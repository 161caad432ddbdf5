function [S, reason, cache] = batch_match_one(a, b, listdir, featdir, opts, cache)
%BATCH_MATCH_ONE  The matches of one entry of keybatch('match', ...).
S = [];
[A, reason, cache] = features(a, listdir, featdir, cache);
if isempty(reason)
  [B, reason, cache] = features(b, listdir, featdir, cache);
end
if ~isempty(reason)
  return;
end
try
  score = {};
  if opts.match.keymatch
    [S.matches, S.distances, ratios] = keymatch(A.descrs, B.descrs, 'Ratio', opts.Ratio, ...
                                                'Unique', opts.Unique, opts.MatchOptions{:});
    score = {'Score', ratios};
  else
    [S.matches, d2] = keypair(A.descrs, B.descrs, 1 / opts.Ratio ^ 2);
    S.distances = sqrt(d2);   % Euclidean, as KEYMATCH gives them
  end
  S.image1 = a;
  S.image2 = b;
  if opts.match.keyverify
    % the ratios rank the samples; a 'Score' among the options comes later and wins
    [S.transform, S.inliers, S.verify] = keyverify(A.frames, B.frames, S.matches, score{:}, ...
                                                   opts.match.verify_args{:});
  end
catch err
  reason = ['matching failed: ' err.message];
end
end

function [F, reason, cache] = features(name, listdir, featdir, cache)
reason = '';
F = [];
key = batch_names('output_key', name, batch_names('normalised_parts', listdir), listdir);
file = [featdir '/' key '.mat'];
for k = 1:2
  if strcmp(cache(k).name, file)
    F = cache(k).data;
    return;
  end
end
if ~batch_files('is_file', file)
  reason = sprintf('no features for %s (no file %s)', name, file);
  return;
end
try
  F = load(file, '-mat');
catch err
  reason = sprintf('cannot load the features %s: %s', file, err.message);
  return;
end
if ~isfield(F, 'frames') || ~isfield(F, 'descrs')
  reason = sprintf('the features %s hold no frames and descrs', file);
  F = [];
  return;
end
cache = [struct('name', file, 'data', F), cache(1)];
end
