function [T, inliers, info] = keyverify(F1, F2, M, varargin)
%KEYVERIFY  Fit a geometric model to matches robustly; tell inliers from outliers.
%   [T, INLIERS, INFO] = KEYVERIFY(F1, F2, M)
%   [T, INLIERS, INFO] = KEYVERIFY(F1, F2, M, 'Name', value, ...)
%
%   Fits a model (a homography by default) to the matches M between the frames
%   F1 of image 1 and F2 of image 2, as KEYEXTRACT and KEYMATCH return them, by
%   random sampling with a fixed seed: the same input gives the same result on
%   every run and machine. F1 and F2 are 2 x K points, 4 x K frames or 6 x K
%   affine frames (double or single; [] for none), x and y 1-based in their
%   first two rows; other row counts are refused. M is 2 x N column indices
%   into F1 (row 1) and F2 (row 2). T is the 3 x 3 model, [x2; y2; 1] ~ T *
%   [x1; y1; 1] with T(3,3) = 1 (for 'fundamental', x2' * T * x1 = 0, rank 2).
%   INLIERS is the 1 x N logical row of the matches it explains within
%   'MaxDistance'. Too few matches, no model with the support of twice a
%   sample, or a model whose support chance explains (status 'weak': the rule
%   is in the README) give T = [] and no inlier, not an error.
%
%   Options (names in any letter case):
%     'Model'          'homography' (default, 4 matches a sample), 'affine' (3),
%                      'similarity' (2) or 'fundamental' (7)
%     'MaxDistance'    inlier threshold in pixels (3): the transfer error in
%                      image 2; for 'fundamental' the larger distance to the
%                      two epipolar lines
%     'Confidence'     chance of one outlier-free sample, which sets the number
%                      of samples (0.999; 1 draws 'MaxIterations')
%     'MaxIterations'  most samples drawn (10000)
%     'Seed'           seed of the sampling, an integer 0 ... 2^53 (0)
%     'Score'          one value per match, smaller better (KEYMATCH's ratios
%                      R): samples from the best-scored first ([]: uniform)
%     'KeepWeak'       true: return a weak or degenerate model all the same
%                      (false)
%
%   INFO: model, status ('ok', 'toofew', 'nomodel', 'weak', or 'degenerate': a
%   support that does not determine the model), message, iterations,
%   ninliers, support (inliers of the model found), required (distinct inliers
%   an 'ok' model needs), chance, residual (mean, pixels), usable (matches with
%   four finite coordinates), degeneracy ('planar': a homography explains a
%   fundamental matrix's inliers; 'band': the inliers lie in a thin band;
%   'partial': the inliers do not fix the map at the corners of their own box
%   in image 1 within 'MaxDistance'; or ''), hypotheses (models scored) and cost (the model's truncated cost).
%
%   Example:
%     I1 = imread(keysample('coffee.png'));
%     I2 = rot90(I1(51:350, 101:500, :));    % a second view: cut out and turned
%     [f1, d1] = keyextract(I1); [f2, d2] = keyextract(I2);
%     M = keymatch(d1, d2);
%     [H, ok, info] = keyverify(f1, f2, M);
%     info.status
%     imwrite(keymatchimage(I1, I2, f1, f2, M, 'Inliers', ok), 'inliers.png');
%
%   See also KEYMATCH, KEYEXTRACT, KEYMATCHIMAGE, KEYDEMO.

if nargin < 3
  error('keysift:keyverify:badArguments', 'keyverify: F1, F2 and M are required');
end

names = {'similarity', 'affine', 'homography', 'fundamental'};
sample = [2 3 4 7];
model = 3;
maxdist = 3;
confidence = 0.999;
maxiter = 10000;
seed = 0;
keepweak = false;
score = [];
if mod(numel(varargin), 2) ~= 0
  error('keysift:keyverify:badArguments', 'keyverify: options must come in ''Name'', value pairs');
end
for k = 1:2:numel(varargin)
  % each call of a function costs the interpreter a microsecond or more: the
  % checks are inline, and a name that is not a string is told in 'otherwise'
  name = varargin{k};
  value = varargin{k + 1};
  key = '';
  if ischar(name)
    key = lower(name);
  end
  switch key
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
      if ~(isnumeric(value) && isscalar(value) && isreal(value) && ~issparse(value)) || ~(value > 0) || ...
         ~isfinite(value)
        error('keysift:keyverify:badMaxDistance', ...
              'keyverify: ''MaxDistance'' must be a positive finite number of pixels');
      end
      maxdist = double(value);
    case 'confidence'
      if ~(isnumeric(value) && isscalar(value) && isreal(value) && ~issparse(value)) || ~(value > 0) || ...
         ~(value <= 1)
        error('keysift:keyverify:badConfidence', 'keyverify: ''Confidence'' must be a number in (0, 1]');
      end
      confidence = double(value);
    case 'maxiterations'
      maxiter = integer_option('keyverify', 'MaxIterations', value, 1, 2147483647, 'an integer from 1 to 2^31 - 1');
    case 'seed'
      seed = integer_option('keyverify', 'Seed', value, 0, 2 ^ 53, 'an integer from 0 to 2^53');
    case 'score'
      if ~isnumeric(value) || ~isreal(value) || issparse(value) || ...
         (~isempty(value) && (~isvector(value) || numel(value) ~= size(M, 2)))
        error('keysift:keyverify:badScore', ...
              'keyverify: ''Score'' must be a real vector of one value per match (or [])');
      end
      score = double(value(:)');
    case 'keepweak'
      if ~isscalar(value) || issparse(value) || ~(islogical(value) || (isnumeric(value) && isreal(value))) || ...
         ~(value == 0 || value == 1)
        error('keysift:keyverify:badKeepWeak', 'keyverify: ''KeepWeak'' must be true or false');
      end
      keepweak = logical(value);
    otherwise
      if ~ischar(name) || size(name, 1) ~= 1
        error('keysift:keyverify:badArguments', 'keyverify: option names must be strings');
      end
      unknown_option('keyverify', name, {'Model', 'MaxDistance', 'Confidence', 'MaxIterations', 'Seed', 'Score', ...
                                         'KeepWeak'});
  end
end

% The core checks F1, F2 and M itself, and its messages are passed on as ours.
try
  [T, flags, S] = keyverify_core(F1, F2, M, model - 1, maxdist, confidence, maxiter, seed, score);
catch err
  require_modules('keyverify', 'keyverify_core'); % a missing part, said as such
  message = regexprep(err.message, '^keyverify_core: ', '');
  id = 'keysift:keyverify:badArguments';
  if strncmp(message, 'F1 ', 3) || strncmp(message, 'F2 ', 3)
    id = 'keysift:keyverify:badFrames';
  elseif strncmp(message, 'M must be numeric', 17) || strncmp(message, 'M must be real', 14)
    id = 'keysift:keyverify:badMatchClass';
  elseif strncmp(message, 'M ', 2)
    id = 'keysift:keyverify:badMatches';
  elseif strncmp(message, 'SCORE ', 6)
    id = 'keysift:keyverify:badScore';
  end
  error(id, 'keyverify: %s', message);
end
inliers = flags ~= 0;
if S(1) >= 3 && ~keepweak
  T = [];
  inliers(:) = false;
end
if nargout > 2 % the message and the struct cost as much as the rest
  N = numel(flags);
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
    case 3
      status = 'weak';
      support = S(3);
      message = sprintf(['weak %s: %d of the %d matches are inliers within %g px (%d of %d distinct), ' ...
                         'where chance explains up to %d'], name, S(3), N, maxdist, S(8), S(7), S(6) - 1);
    otherwise
      status = 'degenerate';
      support = S(3);
      if S(12) == 1
        message = sprintf(['degenerate %s: a homography explains its %d inliers (a plane, or a camera ' ...
                           'that only turned), which do not determine the epipolar geometry'], name, S(3));
      elseif S(12) == 2
        message = sprintf(['degenerate %s: its %d inliers lie in a thin band of image 1, which does ' ...
                           'not determine it away from the band'], name, S(3));
      else
        message = sprintf(['degenerate %s: its %d inliers do not fix it at the corners of their own box ' ...
                           'in image 1 within %g px'], name, S(3), maxdist);
      end
  end
  degeneracies = {'', 'planar', 'band', 'partial'};
  info = struct('model', name, 'status', status, 'message', message, 'iterations', S(2), ...
                'ninliers', nnz(inliers), 'support', support, 'required', S(6), 'chance', S(9), ...
                'residual', S(4), 'usable', S(5), 'degeneracy', degeneracies{S(12) + 1}, ...
                'hypotheses', S(10), 'cost', S(11));
end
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
