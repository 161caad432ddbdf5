function [T, inliers, info] = keyverify(F1, F2, M, varargin)
%KEYVERIFY  Fit a geometric model to matches robustly; tell inliers from outliers.
%   [T, INLIERS, INFO] = KEYVERIFY(F1, F2, M) fits a homography to the matches M
%   between the frames F1 of image 1 and F2 of image 2, as KEYEXTRACT and KEYPAIR
%   return them. F1 and F2 are 2 x K points, 4 x K frames or 6 x K affine frames
%   (double or single; [] for none) with x (column) and y (row), 1-based, in their
%   first two rows; the other rows play no part. Other row counts (descriptors
%   passed for frames, say) are refused. M is 2 x N, column indices into F1
%   (row 1) and F2 (row 2).
%
%   T is the 3 x 3 model. It maps the 1-based image coordinates of image 1 to
%   image 2, [x2; y2; 1] ~ T * [x1; y1; 1], scaled so that T(3,3) = 1 (for the
%   fundamental matrix T(3,3) = 1 too, unless it is close to zero; then T has
%   unit norm). For 'fundamental' T satisfies [x2; y2; 1]' * T * [x1; y1; 1] = 0
%   and has rank 2. INLIERS is the 1 x N logical row of the matches the model
%   explains within 'MaxDistance'. When there are fewer usable matches than a
%   minimal sample of the model, no model has the support of at least twice a
%   minimal sample, or the model's support is one that chance explains (status
%   'weak', below), T is [] and INLIERS all false; INFO says why. That is not
%   an error.
%
%   Significance: unrelated images give models too. A model fitted to a minimal
%   sample of s of n unrelated matches takes each other match as an inlier with
%   some chance p, so its inliers are s plus a Binomial(n - s, p) count, and the
%   search keeps the best of up to solutions * nchoosek(n, s) such models
%   (solutions: 3 for the 7-point fundamental matrix, else 1). A model with k
%   inliers is taken ('ok') only when solutions * nchoosek(n, s) * P[Binomial(n -
%   s, p) >= k - s] <= 0.01: fewer than one in a hundred unrelated match sets
%   would give as strong a model. Otherwise it is 'weak'. p comes from the
%   threshold t ('MaxDistance') and the matched points of image 2: the larger of
%   an even spread over the box of the middle 90 % of the points (pi t^2 / area
%   for the maps; for the fundamental matrix a band 2 t wide along the box's
%   diagonal, 2 t * diagonal / area) and the points' own clustering (the share of
%   pairs of points that fall in one grid cell of area pi t^2; for the
%   fundamental matrix in one strip 2 t wide, in the worst of 32 directions).
%   Matches that repeat another's four coordinates (several orientations of one
%   keypoint) count once in n and k. INFO.required is the least such k.
%
%   Options, as 'Name', value pairs (names in any letter case):
%     'Model'          'homography' (default; 4 matches make a sample),
%                      'affine' (3), 'similarity' (rotation, uniform scale and
%                      translation; 2) or 'fundamental' (7)
%     'MaxDistance'    inlier threshold in pixels (default 3). For the maps, the
%                      distance in image 2 between the mapped point of image 1
%                      and its match (one-sided transfer error). For the
%                      fundamental matrix a symmetric test: the larger of the
%                      distance of x2 to the epipolar line T * x1 in image 2 and
%                      of x1 to the line T' * x2 in image 1.
%     'Confidence'     probability of drawing at least one sample free of
%                      outliers, which sets the number of samples from the
%                      inlier ratio found so far (default 0.999; 1 draws
%                      'MaxIterations' samples)
%     'MaxIterations'  most samples drawn (default 10000)
%     'Seed'           seed of the sample generator, an integer 0 ... 2^53
%                      (default 0). The same input and seed give the same
%                      result, to the bit, on every run and every machine.
%     'KeepWeak'       true: a weak model is returned all the same, T and its
%                      INLIERS, with the status 'weak' (default false)
%
%   INFO is a structure:
%     INFO.model       the model's name
%     INFO.status      'ok', 'toofew' (fewer usable matches than a sample),
%                      'nomodel' (no model with the support of twice a sample)
%                      or 'weak' (a model whose support chance explains)
%     INFO.message     a sentence saying what happened
%     INFO.iterations  samples drawn
%     INFO.ninliers    number of inliers returned (nnz(INLIERS))
%     INFO.support     inliers of the model found, weak or not (0 without one)
%     INFO.required    distinct inliers a model needs to be 'ok' (0 without a model)
%     INFO.chance      the chance p above (0 without a model)
%     INFO.residual    mean residual of the inliers in pixels (0 without a model)
%     INFO.usable      matches whose four coordinates are finite; a match with
%                      a NaN or infinite coordinate is never an inlier
%
%   How: random samples of the minimal size, in coordinates normalised per image
%   (the median point at the origin, the median distance from it sqrt(2), so that
%   a few wild points cannot squeeze the rest); samples with repeated points,
%   collinear triples or a homography that would fold them are skipped. Each
%   model is scored by the truncated quadratic cost sum(min(e^2, MaxDistance^2));
%   each new best model is refined by least squares on its inliers at once, and
%   the number of samples adapts to its inlier ratio. The best model is refitted
%   on its inliers (least squares on the transfer error for similarity and affine,
%   the normalised linear fit for the homography, the normalised 8-point fit with
%   rank 2 enforced for the fundamental matrix) until its inliers stay the same;
%   a homography is then refined by Levenberg-Marquardt on the bounded loss
%   s*c^2/(c^2 + s) of the squared transfer errors s of its inliers, c =
%   MaxDistance/3 (least squares for small errors, while the few large ones
%   that pass the threshold pull the fit little), and its inliers are taken
%   again. The work is done by the native core KEYVERIFY_CORE.
%
%   Example:
%     I1 = imread(keysample('coffee.png'));
%     I2 = rot90(I1(51:350, 101:500, :));    % a second view: cut out and turned
%     [f1, d1] = keyextract(I1); [f2, d2] = keyextract(I2);
%     M = keypair(d1, d2);
%     [H, ok] = keyverify(f1, f2, M);
%     imwrite(keymatchimage(I1, I2, f1, f2, M, 'Inliers', ok), 'inliers.png');
%
%   See also KEYEXTRACT, KEYPAIR, KEYMATCHIMAGE, KEYDEMO.

if nargin < 3
  error('keysift:keyverify:badArguments', 'keyverify: F1, F2 and M are required');
end
require_modules('keyverify', 'keyverify_core');

names = {'similarity', 'affine', 'homography', 'fundamental'};
sample = [2 3 4 7];
model = 3;
maxdist = 3;
confidence = 0.999;
maxiter = 10000;
seed = 0;
keepweak = false;
if mod(numel(varargin), 2) ~= 0
  error('keysift:keyverify:badArguments', 'keyverify: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  name = varargin{k};
  value = varargin{k + 1};
  if ~ischar(name) || size(name, 1) ~= 1
    error('keysift:keyverify:badArguments', 'keyverify: option names must be strings');
  end
  switch lower(name)
    case 'model'
      hit = [];
      if ischar(value) && size(value, 1) == 1
        hit = find(strcmpi(value, names));
      end
      if isempty(hit)
        error('keysift:keyverify:badModel', ...
              'keyverify: ''Model'' must be ''similarity'', ''affine'', ''homography'' or ''fundamental''');
      end
      model = hit;
    case 'maxdistance'
      if ~real_scalar(value) || ~(value > 0) || ~isfinite(value)
        error('keysift:keyverify:badMaxDistance', ...
              'keyverify: ''MaxDistance'' must be a positive finite number of pixels');
      end
      maxdist = double(value);
    case 'confidence'
      if ~real_scalar(value) || ~(value > 0) || ~(value <= 1)
        error('keysift:keyverify:badConfidence', 'keyverify: ''Confidence'' must be a number in (0, 1]');
      end
      confidence = double(value);
    case 'maxiterations'
      maxiter = integer_option('keyverify', 'MaxIterations', value, 1, 2147483647, 'an integer from 1 to 2^31 - 1');
    case 'seed'
      seed = integer_option('keyverify', 'Seed', value, 0, 2 ^ 53, 'an integer from 0 to 2^53');
    case 'keepweak'
      if ~isscalar(value) || issparse(value) || ~(islogical(value) || real_scalar(value)) || ...
         ~(value == 0 || value == 1)
        error('keysift:keyverify:badKeepWeak', 'keyverify: ''KeepWeak'' must be true or false');
      end
      keepweak = logical(value);
    otherwise
      error('keysift:keyverify:unknownOption', 'keyverify: unknown option ''%s''', name);
  end
end

% The core checks F1, F2 and M itself, and its messages are passed on as ours.
try
  [T, flags, S] = keyverify_core(F1, F2, M, model - 1, maxdist, confidence, maxiter, seed);
catch err
  message = regexprep(err.message, '^keyverify_core: ', '');
  id = 'keysift:keyverify:badArguments';
  if strncmp(message, 'F1 ', 3) || strncmp(message, 'F2 ', 3)
    id = 'keysift:keyverify:badFrames';
  elseif strncmp(message, 'M ', 2)
    id = 'keysift:keyverify:badMatches';
  end
  error(id, 'keyverify: %s', message);
end
N = numel(flags);
inliers = flags ~= 0;

name = names{model};
support = 0;
switch S(1)
  case 0
    status = 'ok';
    support = S(3);
    message = sprintf('%s found: %d of the %d matches are inliers within %g px', ...
                      name, S(3), N, maxdist);
  case 1
    status = 'toofew';
    message = sprintf('%d usable matches, fewer than the %d of a sample of the %s model', ...
                      S(5), sample(model), name);
  case 2
    status = 'nomodel';
    message = sprintf('no %s has the support of %d of the %d usable matches within %g px', ...
                      name, 2 * sample(model), S(5), maxdist);
  otherwise
    status = 'weak';
    support = S(3);
    message = sprintf(['weak %s: %d of the %d matches are inliers within %g px (%d of %d distinct), ' ...
                       'where chance explains up to %d'], name, S(3), N, maxdist, S(8), S(7), S(6) - 1);
    if ~keepweak
      T = [];
      inliers(:) = false;
    end
end
info = struct('model', name, 'status', status, 'message', message, 'iterations', S(2), ...
              'ninliers', nnz(inliers), 'support', support, 'required', S(6), 'chance', S(9), ...
              'residual', S(4), 'usable', S(5));
end

function ok = real_scalar(v)
ok = isnumeric(v) && isreal(v) && isscalar(v) && ~issparse(v);
end

%!shared F1, F2, H, M
%! % 60 frames, mapped by a homography; every third match is wrong
%! x = [mod((0:59) * 37, 300) + 10; mod((0:59) * 53, 200) + 10];
%! H = [0.9 0.1 20; -0.1 0.95 5; 1e-4 0 1];
%! p = H * [x; ones(1, 60)];
%! F1 = [x; 2 * ones(1, 60); zeros(1, 60)];
%! F2 = [p(1:2, :) ./ p([3 3], :); ones(2, 60)];
%! M = [1:60; 1:60];
%! M(2, 3:3:60) = M(2, [4:3:60 1]);

%!test
%! [T, ok, info] = keyverify(F1, F2, M);
%! assert(T, H, 1e-8);
%! assert(ok, mod(1:60, 3) ~= 0);
%! assert(info.status, 'ok');
%! assert(info.ninliers, 40);
%! assert(info.residual < 1e-8);
%! % a threshold as large as the image: every match is an inlier by chance, so
%! % the model is weak, and returned only when asked for
%! [T2, ok2, info2] = keyverify(F1, F2, M, 'model', 'Affine', 'MaxDistance', 1000);
%! assert(T2, []);
%! assert(~any(ok2));
%! assert(info2.status, 'weak');
%! assert(info2.chance, 1);
%! assert(info2.support, 60);
%! [T2, ok2, info2] = keyverify(F1, F2, M, 'model', 'Affine', 'MaxDistance', 1000, 'KeepWeak', true);
%! assert(size(T2), [3 3]);
%! assert(T2(3, :), [0 0 1]);
%! assert(all(ok2));
%! assert(info2.status, 'weak');
%! assert(info2.ninliers, 60);

%!test
%! % too few matches, and no match at all: no model and no error
%! [T, ok, info] = keyverify(F1, F2, M(:, 1:3));
%! assert(T, []);
%! assert(ok, false(1, 3));
%! assert(info.status, 'toofew');
%! [T, ok, info] = keyverify(zeros(4, 0), F2, zeros(2, 0), 'Model', 'fundamental');
%! assert(T, []);
%! assert(size(ok), [1 0]);
%! assert(info.model, 'fundamental');
%! assert(info.iterations, 0);

%!error <F1, F2 and M are required> keyverify(1, 2)
%!error <F2 must be a real double or single matrix> keyverify(F1, int8(F2), M)
%!error <F1 must be 2 x K points, 4 x K frames or 6 x K affine frames, not 128 x 60> keyverify(ones(128, 60), F2, M)
%!error id=keysift:keyverify:badFrames keyverify(F1, F2(1:3, :), M)
%!error id=keysift:keyverify:badMatches keyverify(F1, F2, M(1, :))
%!error id=keysift:keyverify:badKeepWeak keyverify(F1, F2, M, 'KeepWeak', 2)
%!error <M must be a 2 x N matrix> keyverify(F1, F2, [1 2 3])
%!error <M must hold integer column indices> keyverify(F1, F2, [61; 1])
%!error <'Model' must be 'similarity'> keyverify(F1, F2, M, 'Model', 'projective')
%!error <'MaxDistance' must be a positive> keyverify(F1, F2, M, 'MaxDistance', 0)
%!error <'Seed' must be an integer> keyverify(F1, F2, M, 'Seed', -1)
%!error <unknown option 'Threshold'> keyverify(F1, F2, M, 'Threshold', 3)
